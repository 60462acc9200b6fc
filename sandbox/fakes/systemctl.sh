#!/bin/sh
# Fake /usr/bin/systemctl (and /bin/systemctl): "systemctl reboot" reboots
# the sandbox appliance at once (see fake-lib.sh and the manual of
# appliance-sandbox); its options (--no-block, --force, -i, --message=TEXT)
# are taken and change nothing else. Every other use fails as systemctl
# does where systemd is not the first process.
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
echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
echo "Failed to connect to bus: Host is down" >&2
exit 1
