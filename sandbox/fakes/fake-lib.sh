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
