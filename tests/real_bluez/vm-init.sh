#!/bin/busybox sh
# Stage 1 of the guest (PID 1 inside the initramfs): load the modules that reach the root,
# build the root, hand over to stage 2. Root = the host's / over virtio-9p (read-only) with
# a tmpfs overlay, so the guest writes anywhere without touching the host.
# /run/bzvm = the exchange folder, shared read-write with the host.
B=/bin/busybox
$B mkdir -p /proc /sys /dev /lower /ovl /newroot
$B mount -t proc proc /proc
$B mount -t sysfs sys /sys
$B mount -t devtmpfs dev /dev
die() { echo "vm-init: $*" > /dev/console; echo o > /proc/sysrq-trigger; $B sleep 5; }
while read -r ko; do $B insmod "/mods/$ko" || echo "vm-init: insmod $ko failed"; done < /mods/order
# virtio devices probe asynchronously: wait (at most 20 s) for both 9p mount tags
i=0
while [ "$($B ls /sys/bus/virtio/devices/*/mount_tag 2>/dev/null | $B wc -l)" -lt 2 ] && [ $i -lt 400 ]; do $B usleep 50000; i=$((i + 1)); done
opts=trans=virtio,version=9p2000.L,msize=524288
$B mount -t 9p -o "$opts,ro,cache=loose" hostroot /lower || die "cannot mount the host's root"
$B mount -t tmpfs -o mode=0755 ovl /ovl
$B mkdir -p /ovl/upper /ovl/work
$B mount -t overlay -o lowerdir=/lower,upperdir=/ovl/upper,workdir=/ovl/work overlay /newroot || die "overlay failed"
$B mount -t tmpfs -o mode=0755,nosuid,nodev run /newroot/run
$B mkdir -p /newroot/run/bzvm
$B mount -t 9p -o "$opts" xchg /newroot/run/bzvm || die "cannot mount the exchange folder"
$B mount --move /dev /newroot/dev
$B mount --move /proc /newroot/proc
$B mount --move /sys /newroot/sys
exec $B switch_root /newroot /bin/bash /run/bzvm/guest.sh
