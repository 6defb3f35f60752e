#!/usr/bin/env bash
# Cuts the power of a guest while the converter runs on a real kernel's file system: Debian's
# cloud kernel (unpacked from its package) boots under qemu with busybox as its only program,
# mounts a raw disk image with its own ext4, xfs, btrfs, vfat or exfat driver and runs a static
# converter on the large sample set; qemu is killed with SIGKILL at a chosen instant, which
# loses everything in the guest's memory as a power cut does. A second boot of the same image
# (the disk as a second device where it is "renumbered") judges the set: the old set, the new
# set, or a set the next run finishes or undoes, which must then be the new set.
#
# power_cut.sh STATIC-CONVERTER MAKE-SET [CUTS]
#   CUTS cuts of each kind on each file system (default 2): at a random instant of the run, in
#   the commit window (around its end), and on vfat 0-3 s after the run exited 0; one cut in the
#   commit window on ext4 and xfs with the disk renumbered at the check. Prints "ok ..." per
#   file system with the outcomes it saw, "FAIL ..." per bad cut, and a closing count.
# Environment: POWER_CUT_WORK (default a fresh temporary directory), POWER_CUT_JOBS (guests at
# once, default the processor count less one).
set -uo pipefail
converter=$(realpath "$1")
make_set=$(realpath "$2")
cuts=${3:-2}
here=$(cd "$(dirname "$0")" && pwd)
jobs=${POWER_CUT_JOBS:-$(($(nproc) > 1 ? $(nproc) - 1 : 1))}
work=${POWER_CUT_WORK:-$(mktemp -d)}
mkdir -p "$work"

needed=()
command -v qemu-system-x86_64 >/dev/null || needed+=(qemu-system-x86)
[ -x /bin/busybox ] && /bin/busybox --list | grep -qx depmod || needed+=(busybox-static)
command -v mkfs.fat >/dev/null || needed+=(dosfstools)
command -v mkfs.exfat >/dev/null || needed+=(exfatprogs)
command -v mkfs.xfs >/dev/null || needed+=(xfsprogs)
command -v mkfs.btrfs >/dev/null || needed+=(btrfs-progs)
command -v cpio >/dev/null || needed+=(cpio)
if [ ${#needed[@]} -gt 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${needed[@]}" >/dev/null ||
    { echo "FAIL: could not install ${needed[*]}"; echo "0 passed, 1 failed"; exit 1; }
fi

# The kernel and its modules, from Debian's package, unpacked once per work directory.
kernel_dir=$work/kernel
if [ ! -d "$kernel_dir/x/boot" ]; then
  mkdir -p "$kernel_dir"
  package=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | awk '/Depends: linux-image/{print $2; exit}')
  if [ -z "$package" ]; then apt-get update -qq; package=$(apt-cache depends linux-image-cloud-amd64 | awk '/Depends: linux-image/{print $2; exit}'); fi
  (cd "$kernel_dir" && apt-get download "$package" >/dev/null 2>&1 && dpkg-deb -x ./*.deb x) ||
    { echo "FAIL: could not unpack the kernel package $package"; echo "0 passed, 1 failed"; exit 1; }
fi
vmlinuz=$(ls "$kernel_dir"/x/boot/vmlinuz-*)
version=$(basename "$vmlinuz" | sed 's/^vmlinuz-//')

# The initramfs: busybox, the init script, the converter, the original set, and the modules
# of the disk and the file systems.
rm -rf "$work/original" "$work/expected"
"$make_set" "$work/original/" --large >/dev/null
cp -a "$work/original" "$work/expected"
"$converter" "$work/expected/" >/dev/null || { echo "FAIL: the converter fails on the set"; exit 1; }
digest_list() { (cd "$1" && for f in $(ls); do sha256sum "$f"; done); }
digest_list "$work/original" >"$work/original.digests"
digest_list "$work/expected" >"$work/expected.digests"
root=$work/initramfs
rm -rf "$root"
mkdir -p "$root"/{bin,proc,sys,dev,mnt,tmp} "$root/lib/modules/$version/kernel"
cp /bin/busybox "$root/bin/busybox"
cp "$here/guest_init.sh" "$root/init"
chmod +x "$root/init"
cp "$converter" "$root/velmoran"
cp -r "$work/original" "$root/set"
modules=$kernel_dir/x/lib/modules/$version
for part in fs lib crypto arch drivers/block drivers/virtio; do
  mkdir -p "$root/lib/modules/$version/kernel/$part"
  cp -r "$modules/kernel/$part/." "$root/lib/modules/$version/kernel/$part/"
done
cp "$modules"/modules.order "$modules"/modules.builtin "$root/lib/modules/$version/"
/bin/busybox depmod -b "$root" "$version"
(cd "$root" && find . | cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initramfs.gz"

# boot IMAGE MODE FS LOG [EXTRA-QEMU-ARGUMENTS...]: boots a guest in the background; sets pid.
boot() {
  local image=$1 mode=$2 fs=$3 log=$4 disk=/dev/vda
  shift 4
  [ $# -gt 0 ] && disk=/dev/vdb
  rm -f "$log"
  qemu-system-x86_64 -accel tcg,thread=multi -m 512 -smp 2 -nographic -no-reboot -nodefaults \
    -serial "file:$log" -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1 power_cut_mode=$mode power_cut_fs=$fs power_cut_disk=$disk" \
    "$@" -drive "file=$image,format=raw,if=virtio" >/dev/null 2>&1 &
  pid=$!
}

# wait_for LOG TEXT SECONDS: true once TEXT is in LOG.
wait_for() {
  local deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# A formatted disk per file system with the original set on it, copied for each cut.
prepare() {
  local fs=$1 image=$work/$1.img
  rm -f "$image"
  truncate -s 320M "$image"
  case $fs in
    ext4) mkfs.ext4 -q -F "$image" ;;
    xfs) mkfs.xfs -q -f "$image" ;;
    btrfs) mkfs.btrfs -q -f "$image" >/dev/null ;;
    vfat) mkfs.fat -F 32 "$image" >/dev/null ;;
    exfat) mkfs.exfat "$image" >/dev/null ;;
  esac
  boot "$image" prepare "$fs" "$work/$fs.prepare.log"
  wait $pid
  grep -q "POWERCUT PREPARED" "$work/$fs.prepare.log"
}

# One cut: cut FS KIND NUMBER. Prints the outcome: old, new, finished, or bad with the reason.
cut() {
  local fs=$1 kind=$2 n=$3 id="$1-$2-$3"
  local image=$work/$id.img log=$work/$id.log
  cp --sparse=always "$work/$fs.img" "$image"
  local run_seconds
  run_seconds=$(cat "$work/$fs.seconds")
  boot "$image" cut "$fs" "$log"
  if ! wait_for "$log" "POWERCUT RUN" 120; then
    kill -9 $pid 2>/dev/null
    echo "$id bad: the guest did not start the run"
    return
  fi
  case $kind in
    random) sleep "$(awk -v s="$RANDOM" -v t="$run_seconds" 'BEGIN{printf "%.3f", 1.2 * t * s / 32767}')" ;;
    # The commit is the run's last part; the run's measured length is only roughly the guest's.
    commit | renumbered)
      sleep "$(awk -v s="$RANDOM" -v t="$run_seconds" 'BEGIN{printf "%.3f", t * (0.6 + 0.8 * s / 32767)}')" ;;
    after)
      wait_for "$log" "POWERCUT EXIT" 300
      sleep "$(awk -v s="$RANDOM" 'BEGIN{printf "%.3f", 3 * s / 32767}')"
      ;;
  esac
  kill -9 $pid 2>/dev/null
  wait $pid 2>/dev/null
  local exited
  exited=$(sed -n 's/.*POWERCUT EXIT \([0-9]*\).*/\1/p' "$log")
  local check_log=$work/$id.check.log
  if [ "$kind" = renumbered ]; then
    truncate -s 16M "$work/$id.other.img"
    boot "$image" check "$fs" "$check_log" -drive "file=$work/$id.other.img,format=raw,if=virtio"
  else
    boot "$image" check "$fs" "$check_log"
  fi
  wait $pid
  if ! grep -q "POWERCUT CHECKED" "$check_log"; then
    echo "$id bad: the check did not finish ($(grep POWERCUT "$check_log" | tr '\n' ' '))"
    return
  fi
  sed -n 's/.*BEFORE //p' "$check_log" | tr -d '\r' >"$work/$id.before"
  sed -n 's/.*AFTER //p' "$check_log" | tr -d '\r' >"$work/$id.after"
  local check_exit
  check_exit=$(sed -n 's/.*POWERCUT CHECKEXIT \([0-9]*\).*/\1/p' "$check_log")
  local when="cut ${exited:+after the run exited $exited}"
  if cmp -s "$work/$id.before" "$work/expected.digests"; then
    echo "$id new"
  elif [ "$check_exit" = 0 ] && cmp -s "$work/$id.after" "$work/expected.digests"; then
    if cmp -s "$work/$id.before" "$work/original.digests"; then echo "$id old"; else echo "$id finished"; fi
  else
    echo "$id bad: $when, the next run ended with $check_exit: $(grep CHECKEXIT "$check_log" | tr -d '\r')"
    diff "$work/$id.after" "$work/expected.digests" | head -5 | sed "s/^/    $id /"
  fi
  rm -f "$image" "$work/$id.other.img"
}

systems=(ext4 xfs btrfs vfat exfat)
for fs in "${systems[@]}"; do
  prepare "$fs" &
done
wait
for fs in "${systems[@]}"; do
  [ -s "$work/$fs.img" ] && grep -q PREPARED "$work/$fs.prepare.log" 2>/dev/null ||
    { echo "FAIL $fs: the guest could not prepare its disk: $(tr -d '\r' <"$work/$fs.prepare.log" | tail -3)"; continue; }
  # How long a run takes in the guest, so that cuts fall within it.
  cp --sparse=always "$work/$fs.img" "$work/$fs.calibrate.img"
  boot "$work/$fs.calibrate.img" cut "$fs" "$work/$fs.calibrate.log"
  wait_for "$work/$fs.calibrate.log" "POWERCUT RUN" 120
  start=$(date +%s.%N)
  wait_for "$work/$fs.calibrate.log" "POWERCUT EXIT" 300
  end=$(date +%s.%N)
  kill -9 $pid 2>/dev/null
  wait $pid 2>/dev/null
  awk -v a="$start" -v b="$end" 'BEGIN{printf "%.3f", b - a}' >"$work/$fs.seconds"
  rm -f "$work/$fs.calibrate.img"
done

{
  for fs in "${systems[@]}"; do
    [ -s "$work/$fs.seconds" ] || continue
    for ((n = 1; n <= cuts; n++)); do
      echo "$fs random $n"
      echo "$fs commit $n"
      [ "$fs" = vfat ] && echo "$fs after $n"
    done
    case $fs in ext4 | xfs) echo "$fs renumbered 1" ;; esac
  done
} >"$work/cuts"
export -f cut boot wait_for
export work vmlinuz
xargs -P "$jobs" -L 1 bash -c 'cut "$@"' _ <"$work/cuts" >"$work/outcomes"

passed=0
failed=0
for fs in "${systems[@]}"; do
  if [ ! -s "$work/$fs.seconds" ]; then
    failed=$((failed + 1))
    continue
  fi
  grep "^$fs-.* bad" "$work/outcomes" | sed 's/^/FAIL /'
  bad=$(grep -c "^$fs-.* bad" "$work/outcomes")
  summary=$(grep "^$fs-" "$work/outcomes" | grep -v " bad" | awk '{print $2}' | sort | uniq -c |
    awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}')
  if [ "$bad" -eq 0 ]; then
    echo "ok $fs: $(grep -c "^$fs-" "$work/outcomes") cuts (a run takes $(cat "$work/$fs.seconds") s): $summary"
    passed=$((passed + 1))
  fi
  failed=$((failed + bad))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
