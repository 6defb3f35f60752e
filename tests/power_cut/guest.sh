# The guest's part of the power-cut scripts, sourced by them: what they need installed, the
# kernel and the initramfs, and how a guest is booted, a disk prepared and a set judged.
# Expects converter, make_set, here and work to be set.
# Everything the guests need is installed by the one installer, which waits its turn at the
# package manager, with Debian's cloud kernel unpacked under build-tools/.
bash "$here/../../scripts/ensure_tools.sh" --tests >/dev/null ||
  { echo "FAIL: could not install the power-cut stage's tools"; echo "0 passed, 1 failed"; exit 1; }
kernel_dir=$(realpath "$here/../../build-tools/kernel")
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
# A second converter, timed beside the first (bench/kernel_fat.sh).
[ -n "${before_converter:-}" ] && cp "$before_converter" "$root/velmoran-before"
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
# Extra arguments attach a second disk before the set's, which the guest then finds as vdb. An
# IMAGE of the form logged:DISK:LOG attaches DISK through qemu's blklogwrites driver, which
# records every write and flush the guest makes in LOG.
boot() {
  local image=$1 mode=$2 fs=$3 log=$4 disk=/dev/vda
  shift 4
  [ $# -gt 0 ] && disk=/dev/vdb
  local attach=(-drive "file=$image,format=raw,if=virtio")
  if [[ $image == logged:* ]]; then
    IFS=: read -r _ base record <<<"$image"
    rm -f "$record"
    touch "$record"
    attach=(-blockdev "driver=file,filename=$base,node-name=base,cache.direct=off"
      -blockdev "driver=file,filename=$record,node-name=record"
      -blockdev "driver=blklogwrites,file=base,log=record,log-append=off,log-super-update-interval=1,node-name=logged"
      -device "virtio-blk-pci,drive=logged,discard=off,write-zeroes=off")
  fi
  rm -f "$log"
  qemu-system-x86_64 -accel tcg,thread=multi -m 512 -smp "${guest_processors:-2}" -nographic -no-reboot -nodefaults \
    -serial "file:$log" -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 quiet panic=-1 power_cut_mode=$mode power_cut_fs=$fs power_cut_disk=$disk power_cut_rounds=${guest_rounds:-1}" \
    "$@" "${attach[@]}" >/dev/null 2>&1 &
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

# judge ID FS IMAGE LOG [RENUMBERED]: boots IMAGE to check the set a cut left (LOG is the cut
# guest's serial log, for the run's exit status, or empty) and prints the outcome: old, new,
# finished (by the next run), or bad with the reason.
judge() {
  local id=$1 fs=$2 image=$3 log=$4 renumbered=${5:-}
  local exited=
  [ -n "$log" ] && exited=$(sed -n 's/.*POWERCUT EXIT \([0-9]*\).*/\1/p' "$log")
  local check_log=$work/$id.check.log
  if [ -n "$renumbered" ]; then
    truncate -s 16M "$work/$id.other.img"
    boot "$image" check "$fs" "$check_log" -drive "file=$work/$id.other.img,format=raw,if=virtio"
  else
    boot "$image" check "$fs" "$check_log"
  fi
  wait $pid
  rm -f "$work/$id.other.img"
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
  elif [ "$fs" = vfat ] && grep -q "FAT-fs (vda): Filesystem has been set read-only" "$check_log" &&
    cmp -s "$work/$id.before" "$work/original.digests" && cmp -s "$work/$id.after" "$work/original.digests"; then
    # vfat is not safe against a power cut while a file grows: it may leave the unfinished
    # temporary volume's cluster chain broken, and at the next boot the kernel's driver sets the
    # whole disk read-only as soon as that file is read or removed, so that no run can change
    # anything until the disk is checked. Every file of the set is as it was.
    echo "$id old-read-only"
  else
    echo "$id bad: $when, the next run ended with $check_exit: $(grep CHECKEXIT "$check_log" | tr -d '\r')"
    diff "$work/$id.after" "$work/expected.digests" | head -5 | sed "s/^/    $id /"
  fi
}
