#!/usr/bin/env bash
# Runs the converter binary on the file systems a user's set may lie on: ext4 on a loop
# device that comes back as another device, FAT16 and FAT32 through fusefat, exFAT through
# exfat-fuse and NTFS through ntfs-3g. On each: a plain run gives the new set byte for byte;
# a run killed at each call of the commit, after the medium is unmounted and mounted again
# elsewhere, is completed by the next run; a run whose rename, link or unlink fails with EIO
# ends with the old set or the new one, and the next run, after a remount, with the new set.
# Then the same as a user who is not root, on disks mounted for all, and another user's journal
# planted beside a user's set on the file systems that keep owners.
#
# Needs root, loop devices and /dev/fuse: where one is missing it says so and skips. Prints
# "ok ..." per medium and scenario, "FAIL ..." for a failure, and a closing count.
set -uo pipefail
converter=$(realpath "$1")
make_set=$(realpath "$2")
inspector=$(dirname "$converter")/velmoran-inspect

if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ] || ! losetup -f >/dev/null 2>&1; then
  echo "skip: needs root, /dev/fuse and a free loop device"
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
fi
for tool in fusefat mount.exfat-fuse ntfs-3g mkfs.fat mkfs.exfat mkntfs mkfs.ext4 mkfs.xfs mkfs.btrfs setpriv strace; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing"; echo "0 passed, 1 failed"; exit 1; }
done

work=$(mktemp -d)
loops=()
cleanup() {
  for mountpoint in "$work"/m*; do
    mountpoint -q "$mountpoint" 2>/dev/null && { umount "$mountpoint" 2>/dev/null || umount -l "$mountpoint"; }
  done
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/cases.sh
. "$(dirname "$0")/cases.sh"
same() { diff -r "$1" "$2" >/dev/null; }

"$make_set" "$work/original/" >/dev/null
cp -a "$work/original" "$work/expected"
"$converter" "$work/expected/" >/dev/null
"$make_set" "$work/spanning-original/" --spans >/dev/null
cp -a "$work/spanning-original" "$work/spanning-expected"
"$converter" "$work/spanning-expected/" >/dev/null
"$make_set" "$work/sector-original/" --shared-sector >/dev/null
cp -a "$work/sector-original" "$work/sector-expected"
"$converter" "$work/sector-expected/" >/dev/null

# The medium under test: its kind, image, and where it is mounted now.
kind=
image=
mountpoint=
loop=
mounts=0

format() {
  image="$work/$kind.img"
  rm -f "$image"
  truncate -s 64M "$image"
  case $kind in
    ext4) mkfs.ext4 -q -F "$image" ;;
    fat16) mkfs.fat -F 16 "$image" >/dev/null ;;
    fat32) mkfs.fat -F 32 "$image" >/dev/null ;;
    exfat) mkfs.exfat "$image" >/dev/null ;;
    ntfs) mkntfs -q -F -f "$image" >/dev/null 2>&1 ;;
  esac
}

# Mounts the image at a mount point it never had; ext4 and exFAT (whose FUSE driver wants a
# block device) on a loop device they never had, taken while the old one is still attached,
# so that the set comes back as another device.
attach() {
  local previous=$loop
  loop=$(losetup -f --show "$image") || return 1
  loops+=("$loop")
  if [ -n "$previous" ]; then losetup -d "$previous"; fi
}
mount_medium() {
  mounts=$((mounts + 1))
  mountpoint="$work/m$mounts"
  mkdir -p "$mountpoint"
  case $kind in
    ext4) attach && mount "$loop" "$mountpoint" ;;
    fat16 | fat32) fusefat -o rw+ "$image" "$mountpoint" >/dev/null 2>&1 ;;
    exfat) attach && mount.exfat-fuse "$loop" "$mountpoint" >/dev/null 2>&1 ;;
    ntfs) ntfs-3g "$image" "$mountpoint" ;;
  esac
}

unmount_medium() {
  case $kind in
    ext4) umount "$mountpoint" ;;
    *) fusermount -u "$mountpoint" || umount "$mountpoint" ;;
  esac
}

remount() { unmount_medium && mount_medium; }

# A fresh copy of the original set (or of another one) on the medium.
fresh() {
  rm -rf "$mountpoint/set"
  cp -r "${1:-$work/original}" "$mountpoint/set"
  sync
}

# run_set [STRACE-ARGUMENTS...]: runs the converter on the set; sets code.
run_set() { run_converter_on "$mountpoint/set/" "$@"; }

# How many calls of one system call a plain run makes on this medium.
calls_of() {
  fresh
  strace -f -qq -o "$work/trace" -e trace="$1" "$converter" "$mountpoint/set/" >/dev/null 2>&1
  grep -c "$1(" "$work/trace" || true
}

# A new volume larger than a span is synced on the way, on a thread of the run's; the first
# fsync failing (that sync, or the final one if the run got there first) fails the run. The
# set's headers are patched in write buffers already written, one of them just before a
# buffer's end: fusefat refuses (EPERM) to extend a file right after a write into its last
# cluster, so there a patch written before the next buffer ended the run as a full disk.
sync_on_the_way() {
  fresh "$work/spanning-original"
  code=0
  strace -f -qq -y -o "$work/trace" -e trace=fsync "$converter" "$mountpoint/set/" >"$work/out" 2>&1 || code=$?
  local volume_syncs
  volume_syncs=$(grep -c 'VELMORAN.AUD>' "$work/trace" || true)
  if [ "$code" -ne 0 ] || ! same "$work/spanning-expected" "$mountpoint/set" || [ "$volume_syncs" -lt 2 ]; then
    bad "$kind: a run on a set synced on the way ended with $code, the new volume synced $volume_syncs times: $(cat "$work/out")"
    return
  fi
  fresh "$work/spanning-original"
  run_set -e trace=fsync -e inject=fsync:error=EIO:when=1
  if [ "$code" -ne 2 ] || ! same "$work/spanning-original" "$mountpoint/set"; then
    bad "$kind: EIO at the first sync of a set synced on the way ended with $code: $(cat "$work/out")"
    return
  fi
  run_set
  if [ "$code" -eq 0 ] && same "$work/spanning-expected" "$mountpoint/set"; then
    ok "$kind: a set synced on the way gives the new set, and a failed sync on the way is told"
  else
    bad "$kind: after a failed sync on the way the next run ended with $code: $(cat "$work/out")"
  fi
}

# A set whose embedded maps share a sector of RESOURCE.000, its commit failing (EIO) at each
# rename, so that it is undone: fusefat garbles a write that lands lower in a sector than the
# one before it, and an undo that wrote the maps back in descending order lost them there.
shared_sector() {
  local call count n first renames=0
  for call in renameat2 link rename; do
    fresh "$work/sector-original"
    strace -f -qq -o "$work/trace" -e trace="$call" "$converter" "$mountpoint/set/" >/dev/null 2>&1
    count=$(grep -c "$call(" "$work/trace" || true)
    for ((n = 1; n <= count; n++)); do
      fresh "$work/sector-original"
      run_set -e trace="$call" -e inject="$call:error=EIO:when=$n"
      first=$code
      renames=$((renames + 1))
      if [ "$first" -eq 0 ]; then
        same "$work/sector-expected" "$mountpoint/set" ||
          { bad "$kind: shared sector, EIO at $call #$n, exit 0 without the new set"; return; }
        continue
      fi
      if [ ! -e "$mountpoint/set/VELMORAN.JNL" ] && ! same "$work/sector-original" "$mountpoint/set"; then
        bad "$kind: shared sector, EIO at $call #$n, exit $first with no journal and not the old set: $(cat "$work/out")"
        return
      fi
      remount || { bad "$kind: remount failed"; return; }
      run_set
      if [ "$code" -ne 0 ] || ! same "$work/sector-expected" "$mountpoint/set"; then
        bad "$kind: shared sector, EIO at $call #$n (exit $first), the next run ended with $code: $(cat "$work/out")"
        return
      fi
    done
  done
  ok "$kind: a set whose embedded maps share a sector, its commit failing at each of $renames renames, gives the old set or the new one"
}

for kind in ext4 fat16 fat32 exfat ntfs; do
  loop=
  format
  if ! mount_medium; then
    bad "$kind: cannot be mounted"
    continue
  fi
  fresh
  run_set
  if [ "$code" -eq 0 ] && same "$work/expected" "$mountpoint/set"; then
    ok "$kind: a plain run gives the new set"
  else
    bad "$kind: a plain run ended with $code: $(cat "$work/out")"
  fi

  # The inspector never foretells a full disk on a medium with room, also where the file
  # system reports no blocks at all (fusefat): its free space cannot be told.
  fresh
  "$inspector" "$mountpoint/set/" >"$work/inspected" 2>&1
  if grep -q "would end with exit code 2" "$work/inspected"; then
    bad "$kind: the inspector foretells a full disk: $(tail -2 "$work/inspected")"
  else
    ok "$kind: the inspector foretells no full disk ($(tail -1 "$work/inspected" | cut -c1-60))"
  fi

  sync_on_the_way
  shared_sector

  # On ext4 the free blocks count some that even root may not take (kept so that delayed
  # allocation always finds room): with the disk filled to just within them, the inspector
  # foretells the run's own ending.
  if [ "$kind" = ext4 ]; then
    fresh
    need=$("$inspector" --json "$mountpoint/set/" | python3 -c 'import json, sys; r = json.load(sys.stdin); print(r["newVolumeBytes"] + r["journalBytes"])')
    free=$(stat -f -c '%f * %S' "$mountpoint" | bc)
    kept=$(( $(cat "/sys/fs/ext4/$(basename "$loop")/reserved_clusters" 2>/dev/null || echo 0) * $(stat -f -c '%S' "$mountpoint") ))
    if [ "$kept" -gt 0 ]; then
      fallocate -l $((free - need - kept / 2)) "$mountpoint/filler"
      "$inspector" "$mountpoint/set/" >"$work/inspected" 2>&1
      foretold=$(sed -n 's/^The converter would end with exit code \([0-9]*\).*/\1/p' "$work/inspected")
      run_set
      if [ "${foretold:-0}" -eq "$code" ]; then
        ok "ext4: filled to within what it keeps from everyone, the inspector foretells the run's $code"
      else
        bad "ext4: filled to within what it keeps from everyone, the inspector foretold ${foretold:-0}, the run ended $code"
      fi
      rm -f "$mountpoint/filler"
    fi
  fi

  kills=0
  faults=0
  outcomes=""
  for call in renameat2 link rename unlink fsync; do
    count=$(calls_of "$call")
    for ((n = 1; n <= count; n++)); do
      fresh
      run_set -e trace="$call" -e inject="$call:signal=SIGKILL:when=$n"
      remount || { bad "$kind: remount failed"; break 2; }
      if same "$work/expected" "$mountpoint/set"; then
        outcomes+=" already-new"
      else
        run_set
        if [ "$code" -ne 0 ] || ! same "$work/expected" "$mountpoint/set"; then
          bad "$kind: killed at $call #$n, the next run ended with $code: $(cat "$work/out")"
          continue
        fi
        outcomes+=" by-the-next-run"
      fi
      kills=$((kills + 1))
      [ "$call" = fsync ] && continue
      fresh
      run_set -e trace="$call" -e inject="$call:error=EIO:when=$n"
      first=$code
      if [ "$first" -eq 0 ] && ! same "$work/expected" "$mountpoint/set"; then
        bad "$kind: EIO at $call #$n, exit 0 without the new set"
        continue
      fi
      if [ "$first" -ne 0 ] && [ "$first" -ne 13 ] && ! same "$work/original" "$mountpoint/set"; then
        bad "$kind: EIO at $call #$n, exit $first and files changed"
        continue
      fi
      remount || { bad "$kind: remount failed"; break 2; }
      if [ "$first" -ne 0 ]; then
        run_set
        if [ "$code" -ne 0 ] || ! same "$work/expected" "$mountpoint/set"; then
          bad "$kind: EIO at $call #$n (exit $first), the next run ended with $code: $(cat "$work/out")"
          continue
        fi
      fi
      faults=$((faults + 1))
    done
  done
  # What each kill left: the new set already, or a set the next run finished.
  summary=$(echo "$outcomes" | tr ' ' '\n' | grep . | sort | uniq -c | awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}')
  ok "$kind: $kills kills completed ($summary), $faults failed calls"
  unmount_medium
done

# As a user who is not root, on disks root mounted for all: NTFS through ntfs-3g with
# umask=000 and FAT32 through fusefat with allow_other tell root as the owner of every file;
# fusefat with 512-byte and with 4 KiB clusters; exFAT through exfat-fuse while the kernel is
# made to forget its inodes throughout (so that a file comes back under a new number). A plain
# run gives the new set byte for byte, of the sample set and of sets of many plain resources;
# a run killed at each link, at the journal's rename and at the first write of a map is
# finished by the same user's next run.
user=65534
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups "$@"; }
# The user passes through the work directory to the mount points, and writes its traces in a
# directory of its own.
chmod 711 "$work"
mkdir -p "$work/tools" "$work/user"
chown "$user:$user" "$work/user"
cp "$converter" "$work/tools/velmoran"
chmod 755 "$work/tools" "$work/tools/velmoran"
user_converter=$work/tools/velmoran
for spec in "50 50000" "200 20000"; do
  name="plain-${spec// /x}"
  "$make_set" "$work/$name-original" --plain $spec
  cp -a "$work/$name-original" "$work/$name-expected"
  "$converter" "$work/$name-expected/" >/dev/null
done

# Makes the kernel forget the inodes it can, again and again, while a run goes on.
evicting=
start_evicting() {
  (while :; do echo 2 >/proc/sys/vm/drop_caches; sleep 0.01; done) 2>/dev/null &
  evicting=$!
}
stop_evicting() {
  if [ -n "$evicting" ]; then kill "$evicting" 2>/dev/null; wait "$evicting" 2>/dev/null; fi
  evicting=
}

format_for_all() {
  image="$work/$kind.img"
  rm -f "$image"
  truncate -s 512M "$image"
  case $kind in
    ntfs-for-all) mkntfs -q -F -f "$image" >/dev/null 2>&1 ;;
    fat32-512) mkfs.fat -F 32 -s 1 -S 512 "$image" >/dev/null ;;
    fat32-4k) mkfs.fat -F 32 -s 8 -S 512 "$image" >/dev/null ;;
    exfat-forgetting) mkfs.exfat "$image" >/dev/null ;;
  esac
}
mount_for_all() {
  mounts=$((mounts + 1))
  mountpoint="$work/m$mounts"
  mkdir -p "$mountpoint"
  case $kind in
    ntfs-for-all) ntfs-3g -o umask=000 "$image" "$mountpoint" ;;
    fat32-*) fusefat -o rw+,allow_other "$image" "$mountpoint" >/dev/null 2>&1 ;;
    exfat-forgetting) attach && mount.exfat-fuse -o allow_other,umask=000 "$loop" "$mountpoint" >/dev/null 2>&1 ;;
  esac
}
remount_for_all() { fusermount -u "$mountpoint" || umount "$mountpoint"; mount_for_all; }
fresh_for_all() {
  rm -rf "$mountpoint/set"
  cp -r "${1:-$work/original}" "$mountpoint/set"
  sync
}
run_as_user() {
  code=0
  if [ $# -gt 0 ]; then
    as_user strace -f -qq -o /dev/null "$@" "$user_converter" "$mountpoint/set/" >"$work/out" 2>&1 || code=$?
  else
    as_user "$user_converter" "$mountpoint/set/" >"$work/out" 2>&1 || code=$?
  fi
}

# kill_points: the calls to kill a run at on this medium, as "SYSCALL N": every link, the
# journal's rename, the first write of a map.
kill_points() {
  fresh_for_all
  as_user strace -f -qq -y -o "$work/user/trace" -e trace=link,linkat,rename,renameat2,pwrite64 \
    "$user_converter" "$mountpoint/set/" >/dev/null 2>&1
  awk '
    { call = $2; sub(/\(.*/, "", call); count[call]++ }
    call == "link" || call == "linkat" { print call, count[call] }
    (call == "rename" || call == "renameat2") && /VELMORAN\.JNL/ { print call, count[call] }
    call == "pwrite64" && !mapWritten && /\.MAP>/ { print call, count[call]; mapWritten = 1 }
  ' "$work/user/trace"
}

for kind in ntfs-for-all fat32-512 fat32-4k exfat-forgetting; do
  loop=
  format_for_all
  mount_for_all || { bad "$kind: cannot be mounted"; continue; }
  [ "$kind" = exfat-forgetting ] && start_evicting
  for setname in sample plain-50x50000 plain-200x20000; do
    if [ "$setname" = sample ]; then
      fresh_for_all
      expected=$work/expected
    else
      fresh_for_all "$work/$setname-original"
      expected=$work/$setname-expected
    fi
    run_as_user
    if [ "$code" -eq 0 ] && same "$expected" "$mountpoint/set"; then
      ok "$kind, as a user: a plain run of the $setname set gives the new set"
    else
      bad "$kind, as a user: a plain run of the $setname set ended with $code: $(cat "$work/out")"
    fi
  done
  points=$(kill_points)
  kills=0
  while read -r call n; do
    [ -n "$call" ] || continue
    fresh_for_all
    run_as_user -e trace="$call" -e inject="$call:signal=SIGKILL:when=$n"
    remount_for_all || { bad "$kind: remount failed"; break; }
    if ! same "$work/expected" "$mountpoint/set"; then run_as_user; fi
    if same "$work/expected" "$mountpoint/set"; then
      kills=$((kills + 1))
    else
      bad "$kind, as a user: killed at $call #$n, the next run ended with $code: $(cat "$work/out")"
    fi
  done <<<"$points"
  stop_evicting
  ok "$kind, as a user: $kills kills (at $(echo "$points" | tr '\n' ' ' | sed 's/ $//')) finished by the next run"
  fusermount -u "$mountpoint" || umount "$mountpoint"
done

# Another user's whole journal, planted in a shared (sticky) directory beside a user's set on
# ext4, xfs, btrfs and tmpfs, where owners are kept: the user's run refuses it (13), opens
# nothing of the set for writing and changes nothing.
attacker=1
mkdir -p "$work/killed"
cp -a "$work/original/." "$work/killed/"
run_converter_on "$work/killed/" -e trace=renameat2 -e inject=renameat2:signal=SIGKILL:when=2
if [ ! -e "$work/killed/VELMORAN.JNL" ]; then
  bad "no journal from a run killed in its commit"
else
  for fs in ext4 xfs btrfs tmpfs; do
    mounts=$((mounts + 1))
    mountpoint="$work/m$mounts"
    mkdir -p "$mountpoint"
    if [ "$fs" = tmpfs ]; then
      mount -t tmpfs tmpfs "$mountpoint" || { bad "$fs: cannot be mounted"; continue; }
    else
      image="$work/$fs.img"
      rm -f "$image"
      truncate -s 512M "$image"
      "mkfs.$fs" -q "$image" >/dev/null 2>&1 || mkfs."$fs" -f "$image" >/dev/null 2>&1
      mount -o loop "$image" "$mountpoint" || { bad "$fs: cannot be mounted"; continue; }
    fi
    mkdir "$mountpoint/shared"
    chmod 1777 "$mountpoint/shared"
    cp -a "$work/original" "$mountpoint/shared/set"
    chown -R "$user:$user" "$mountpoint/shared/set"
    cp "$work/killed/VELMORAN.JNL" "$mountpoint/shared/set/"
    chown "$attacker:$attacker" "$mountpoint/shared/set/VELMORAN.JNL"
    cp -a "$mountpoint/shared/set" "$work/planted-before"
    code=0
    as_user strace -f -qq -o "$work/user/planted-trace" -e trace=openat "$user_converter" "$mountpoint/shared/set/" \
      >"$work/out" 2>&1 || code=$?
    if [ "$code" -eq 13 ] && same "$work/planted-before" "$mountpoint/shared/set" &&
      ! grep -E 'O_(WRONLY|RDWR)' "$work/user/planted-trace" | grep -q '/shared/set/'; then
      ok "$fs: another user's journal in a shared directory is refused, nothing of the set written"
    else
      bad "$fs: another user's planted journal: exit $code: $(cat "$work/out")"
    fi
    rm -rf "$work/planted-before"
    umount "$mountpoint"
  done
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
