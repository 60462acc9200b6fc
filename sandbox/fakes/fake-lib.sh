# Shared part of the fake appliance tools; each tool sets FAKE_TOOL to its
# appliance path and sources this file.
#
# State of a tool lives in /run/orva-sandbox/tools<path>/:
#   calls/<n>  the n-th call's arguments ($0 first), each ended by a NUL byte
#   count      number of calls so far
#   exit       when present, the tool prints "out" (and "err" to stderr) and
#              ends with this exit code instead of doing its default work
fake_state="/run/orva-sandbox/tools$FAKE_TOOL"

# Shell built-ins where they serve: a fake stands in for a program that
# starts once, so its bookkeeping costs one extra process (flock), not four.
fake_record() {
    [ -d "$fake_state/calls" ] || mkdir -p "$fake_state/calls"
    exec 9>>"$fake_state/lock"
    flock 9
    fake_n=0
    if [ -f "$fake_state/count" ]; then
        read -r fake_n <"$fake_state/count" || :
    fi
    [ -n "$fake_n" ] || fake_n=0
    printf '%s\0' "$0" "$@" >"$fake_state/calls/$fake_n"
    echo $((fake_n + 1)) >"$fake_state/count"
    exec 9>&-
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
