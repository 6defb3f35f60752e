#!/bin/busybox sh
# The guest's first process: mounts the disk with the kernel's own driver and does what the
# kernel command line asks (power_cut_mode), writing its findings to the serial console.
#   prepare: copies the original set onto the disk, syncs, powers off.
#   cut: runs the converter on the set and waits, so that the host can cut the power at any
#        instant of the run or after it.
#   check: lists the set's files with their digests, runs the converter once more, lists them
#          again, and powers off.
#   time: converts a fresh copy of the set with each converter in turn (/velmoran and
#         /velmoran-before where there is one), power_cut_rounds times, and tells how long each
#         took (from /proc/uptime, to 10 ms) and the new volume's digest.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for arg in $(cat /proc/cmdline); do
  case $arg in
    power_cut_mode=*) mode=${arg#*=} ;;
    power_cut_fs=*) fs=${arg#*=} ;;
    power_cut_disk=*) disk=${arg#*=} ;;
    power_cut_rounds=*) rounds=${arg#*=} ;;
  esac
done
for module in virtio_pci virtio_blk nls_ascii nls_cp437 nls_iso8859_1 nls_utf8 vfat exfat xfs btrfs; do
  modprobe "$module" 2>/dev/null
done
digests() { (cd /mnt/set && for f in $(ls); do sha256sum "$f"; done) | sed "s/^/$1 /"; }
i=0
while [ ! -b "$disk" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if ! mount -t "$fs" "$disk" /mnt; then
  echo "POWERCUT MOUNTFAILED"
  poweroff -f
fi
case $mode in
  prepare)
    cp -r /set /mnt/set
    sync
    umount /mnt
    echo "POWERCUT PREPARED"
    ;;
  cut)
    echo "POWERCUT RUN"
    /velmoran /mnt/set/ >/dev/null 2>&1
    echo "POWERCUT EXIT $?"
    sleep 3600
    ;;
  time)
    round=0
    while [ "$round" -lt "$rounds" ]; do
      # Each round the other converter goes first, so that neither always follows the other.
      order="/velmoran /velmoran-before"
      [ $((round % 2)) = 1 ] && order="/velmoran-before /velmoran"
      for converter in $order; do
        [ -x "$converter" ] || continue
        cp -r /mnt/set /mnt/run
        sync
        echo 3 >/proc/sys/vm/drop_caches
        start=$(cut -d' ' -f1 /proc/uptime)
        "$converter" /mnt/run/ >/dev/null 2>&1
        code=$?
        end=$(cut -d' ' -f1 /proc/uptime)
        echo "POWERCUT TIME $converter $code $start $end $(sha256sum /mnt/run/RESOURCE.AUD | cut -c1-16)"
        rm -rf /mnt/run
        sync
      done
      round=$((round + 1))
    done
    umount /mnt
    echo "POWERCUT TIMED"
    ;;
  check)
    digests BEFORE
    /velmoran /mnt/set/ >/tmp/out 2>&1
    echo "POWERCUT CHECKEXIT $? $(cat /tmp/out)"
    digests AFTER
    umount /mnt
    echo "POWERCUT CHECKED"
    ;;
esac
poweroff -f
