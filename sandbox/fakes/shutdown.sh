#!/bin/sh
# Fake /usr/sbin/shutdown (and /sbin/shutdown): "shutdown -r [TIME]
# [MESSAGE]" reboots the sandbox appliance (see fake-lib.sh and the manual
# of appliance-sandbox), "shutdown -c" drops a reboot still pending, -k only
# warns. TIME is "now", "+M" or "M" (minutes; "0" is now) or "hh:mm" (the
# next such time); without one it is "+1", as with the real one. It returns
# at once; the appliance's processes end a moment later (at TIME). Powering
# off (no -r, or -h, -P, -H) is refused: the sandbox's appliance only reboots.
FAKE_TOOL=/usr/sbin/shutdown
. /usr/lib/orva-sandbox/fake-lib.sh
action=poweroff
while [ $# -gt 0 ]; do
    case "$1" in
    -r | --reboot) action=reboot ;;
    -h | -P | -H | --poweroff | --halt) action=poweroff ;;
    -c) action=cancel ;;
    -k) action=warn ;;
    --no-wall | -f | -F | -n) ;;
    --help)
        echo "usage: shutdown [-r|-c|-k] [TIME] [MESSAGE]"
        exit 0
        ;;
    --)
        shift
        break
        ;;
    -*)
        echo "shutdown: invalid option -- '$1'" >&2
        exit 1
        ;;
    *) break ;;
    esac
    shift
done
case "$action" in
cancel)
    fake_power_request cancel
    exit 0
    ;;
warn) exit 0 ;;
poweroff)
    echo "shutdown: the sandbox's appliance only reboots (shutdown -r)" >&2
    exit 1
    ;;
esac
when=+1
if [ $# -gt 0 ]; then
    when=$1
    shift
fi
case "$when" in
now) seconds=0 ;;
'') seconds= ;;
+*[!0-9]* | +) seconds= ;;
+*) seconds=$((${when#+} * 60)) ;;
*[!0-9:]* | *:*:* | :* | *:) seconds= ;;
*:*)
    now=$(date +%s)
    at=$(date -d "$when" +%s 2>/dev/null) || at=
    if [ -n "$at" ]; then
        [ "$at" -le "$now" ] && at=$((at + 86400))
        seconds=$((at - now))
    else
        seconds=
    fi
    ;;
*) seconds=$((when * 60)) ;;
esac
if [ -z "$seconds" ]; then
    echo "shutdown: not a time this shutdown takes (now, +M, M or hh:mm): $when" >&2
    exit 1
fi
fake_power_request "$seconds" "shutdown -r $when${*:+ $*}"
if [ "$seconds" -gt 0 ]; then
    echo "Reboot scheduled for $(date -d "@$(($(date +%s) + seconds))"), use 'shutdown -c' to cancel." >&2
fi
exit 0
