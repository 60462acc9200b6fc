#!/bin/sh
# Fake firmware flash tool "H2OFFT-Lx64". A patch carries it in its own
# directory: copy this script there (the calls are recorded under the path
# below wherever the copy runs). By default it flashes nothing and ends with
# 0 when the tool's prerequisites hold: it runs in a directory holding
# "platform.ini" and the named image, "/dev/mem" is the memory device (char
# 1,1), the module is loaded (by the fake insmod), and the EFI system partition is mounted
# at "/boot/efi". Otherwise it says what is missing and ends with 1.
FAKE_TOOL=/usr/lib/orva-sandbox/flash/H2OFFT-Lx64
. /usr/lib/orva-sandbox/fake-lib.sh
fail() {
    echo "H2OFFT-Lx64: $*" >&2
    exit 1
}
[ -f platform.ini ] || fail "no platform.ini in $(pwd)"
[ -n "$1" ] && [ -f "$1" ] || fail "no image '$1'"
[ "$2 $3 $4" = "-BIOS -ALL -N" ] || fail "unexpected options: $2 $3 $4"
[ -c /dev/mem ] || fail "/dev/mem is not a character device"
[ "$(stat -c '%t:%T' /dev/mem)" = "1:1" ] || fail "/dev/mem is not the memory device"
[ -e /run/orva-sandbox/modules/phy_alloc_0815_x64 ] || fail "module not loaded"
grep -q ' /boot/efi ' /proc/mounts || fail "ESP not mounted at /boot/efi"
echo "H2OFFT-Lx64: flash done (nothing written)"
exit 0
