#!/bin/busybox sh
# The guest's first process: mounts the disk with the kernel's own driver and does what the
# kernel command line asks (power_cut_mode), writing its findings to the serial console.
#   prepare: copies the original set onto the disk, syncs, powers off.
#   cut: runs the converter on the set and waits, so that the host can cut the power at any
#        instant of the run or after it.
#   check: lists the set's files with their digests, runs the converter once more, lists them
#          again, and powers off.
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
