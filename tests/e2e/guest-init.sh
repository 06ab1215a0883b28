#!/bin/busybox sh
# /init of the e2e initramfs (busybox). Loads the modules listed in /boot-modules, chroots into the
# host's root file system (9p, read-only) and runs the scenario script on the serial console.
# The kernel hands unknown "NAME=value" boot parameters to init as environment variables:
# BRENVIK_E2E_SCENARIOS, BRENVIK_E2E_BUILD_DIR, BRENVIK_E2E_KEEP_DIRS and BRENVIK_E2E_ONLY come
# from run-e2e.sh.
# shellcheck shell=sh

/bin/busybox --install -s /bin
export PATH=/bin

mount -t devtmpfs devtmpfs /dev
# Without /dev/console in the archive the kernel started us with no stdio.
exec </dev/console >/dev/console 2>&1

power_off() {
    sync
    poweroff -f
    sleep 5
    echo "E2E FAIL guest_init: poweroff did not stop the machine"
    reboot -f
}

fail() {
    echo "E2E FAIL guest_init: $*"
    power_off
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
while read -r module; do
    insmod "$module" || fail "insmod $module"
done </boot-modules

root=/newroot
build=${BRENVIK_E2E_BUILD_DIR:-}
scenarios=${BRENVIK_E2E_SCENARIOS:-}
if [ -z "$build" ] || [ -z "$scenarios" ]; then
    fail "BRENVIK_E2E_BUILD_DIR and BRENVIK_E2E_SCENARIOS are not set"
fi

mkdir -p "$root"
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot "$root" ||
    fail "cannot mount the host's root over 9p"
[ -d "$root$build" ] || fail "no build directory $build on the host"
# The build and source trees may sit under /tmp or /run, which get a tmpfs of their own below:
# hold them aside and put them back on top.
kept=0
old_ifs=$IFS
IFS=:
for dir in $BRENVIK_E2E_KEEP_DIRS; do
    kept=$((kept + 1))
    mkdir -p "/kept/$kept"
    mount --bind "$root$dir" "/kept/$kept" || fail "cannot hold $dir aside"
done
IFS=$old_ifs

mount -t devtmpfs devtmpfs "$root/dev"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount -t configfs configfs "$root/sys/kernel/config" || fail "cannot mount configfs"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=1777 tmpfs "$root/var/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mkdir -p "$root/dev/shm"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mkdir -p "$root/run/brenvik-e2e/modroot/lib/modules"
mount --bind /lib/modules "$root/run/brenvik-e2e/modroot/lib/modules"

kept=0
IFS=:
for dir in $BRENVIK_E2E_KEEP_DIRS; do
    kept=$((kept + 1))
    mkdir -p "$root$dir"
    mount --bind "/kept/$kept" "$root$dir" || fail "cannot put $dir back"
done
IFS=$old_ifs

chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/tmp TERM=dumb LANG=C.UTF-8 BRENVIK_E2E_MODROOT=/run/brenvik-e2e/modroot \
    BRENVIK_E2E_ONLY="${BRENVIK_E2E_ONLY:-}" \
    /bin/bash "$scenarios" "$build"
echo "E2E INIT scenarios exited with status $?"
power_off
