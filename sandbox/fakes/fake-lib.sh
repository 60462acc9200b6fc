# Shared part of the fake appliance tools; each tool sets FAKE_TOOL to its
# appliance path and sources this file.
#
# State of a tool lives in /run/orva-sandbox/tools<path>/:
#   calls/<n>  the n-th call's arguments ($0 first), each ended by a NUL byte
#   count      where the next call starts looking for a free number
#   exit       when present, the tool prints "out" (and "err" to stderr) and
#              ends with this exit code instead of doing its default work
fake_state="/run/orva-sandbox/tools$FAKE_TOOL"

# Shell built-ins only, past the first call: a fake stands in for a program
# that starts once, so its bookkeeping starts no program of its own. A call
# takes the first free number by creating its file exclusively (noclobber),
# so calls side by side never share one; "count" only says where to start
# looking.
fake_record() {
    [ -d "$fake_state/calls" ] || mkdir -p "$fake_state/calls"
    fake_n=0
    if [ -f "$fake_state/count" ]; then
        read -r fake_n <"$fake_state/count" || :
    fi
    case $fake_n in '' | *[!0-9]*) fake_n=0 ;; esac
    set -C
    until { printf '%s\0' "$0" "$@" >"$fake_state/calls/$fake_n"; } 2>/dev/null; do
        [ -e "$fake_state/calls/$fake_n" ] || break
        fake_n=$((fake_n + 1))
    done
    set +C
    echo $((fake_n + 1)) >"$fake_state/count"
}

fake_answer() {
    if [ -f "$fake_state/exit" ]; then
        [ -f "$fake_state/out" ] && cat "$fake_state/out"
        [ -f "$fake_state/err" ] && cat "$fake_state/err" >&2
        exit "$(cat "$fake_state/exit")"
    fi
}

fake_record "$@"
fake_answer

# Reboots (the fake reboot, shutdown and systemctl): asks the appliance's
# first process to reboot after $1 seconds, $2 saying who asked (it goes
# into the boot log), or with "cancel" drops a reboot still pending. The
# request goes into a folder of root's alone, and SIGINT to the first
# process, which only root may send, makes it take it; the caller gets its
# answer at once, as from the real tools, and the appliance goes down a
# moment later.
fake_power_request() {
    if [ "$(id -u)" != 0 ]; then
        echo "${0##*/}: must be superuser." >&2
        exit 1
    fi
    fake_req=/run/orva-sandbox/power/request
    if [ "$1" = cancel ]; then
        printf 'cancel\n' >"$fake_req.$$"
    else
        printf 'reboot %s %s\n' "$1" "$2" >"$fake_req.$$"
    fi
    mv -f "$fake_req.$$" "$fake_req" && kill -s INT 1
}
