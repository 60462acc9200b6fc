#!/bin/sh
# Fake /usr/bin/systemctl (and /bin/systemctl): "systemctl reboot" reboots
# the sandbox appliance at once (see fake-lib.sh and the manual of
# appliance-sandbox); its options (--no-block, --force, -i, --message=TEXT)
# are taken and change nothing else. Every other use goes to the system's
# own systemctl, kept aside.
FAKE_TOOL=/usr/bin/systemctl
. /usr/lib/orva-sandbox/fake-lib.sh
verb=
for arg in "$@"; do
    case "$arg" in
    -*) ;;
    *)
        verb=$arg
        break
        ;;
    esac
done
if [ "$verb" = reboot ]; then
    fake_power_request 0 "systemctl $*"
    exit 0
fi
if [ -x /usr/lib/orva-sandbox/real/systemctl ]; then
    exec /usr/lib/orva-sandbox/real/systemctl "$@"
fi
echo "systemctl: $verb is not played in the sandbox" >&2
exit 1
