#!/bin/sh
# Fake /usr/sbin/reboot (and /sbin/reboot): reboots the sandbox appliance
# (see fake-lib.sh and the manual of appliance-sandbox). It returns at once;
# the appliance's processes end a moment later. "--wtmp-only" (-w) does
# nothing, as the real one only writes the record then; other options
# (--force, -f, --no-wall) are taken and change nothing.
FAKE_TOOL=/usr/sbin/reboot
. /usr/lib/orva-sandbox/fake-lib.sh
for arg in "$@"; do
    case "$arg" in
    -w | --wtmp-only) exit 0 ;;
    --help)
        echo "usage: reboot [--force] [--no-wall]"
        exit 0
        ;;
    -*) ;;
    *)
        echo "reboot: too many arguments." >&2
        exit 1
        ;;
    esac
done
fake_power_request 0 "reboot${*:+ $*}"
exit 0
