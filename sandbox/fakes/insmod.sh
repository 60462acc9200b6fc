#!/bin/sh
# Fake /sbin/insmod: records the call and loads the module file it is given,
# which then counts as loaded (under its file name without ".ko", in
# /run/orva-sandbox/modules) until rmmod unloads it. Like the real one it
# refuses a module that is loaded already, and a call without a file.
FAKE_TOOL=/sbin/insmod
. /usr/lib/orva-sandbox/fake-lib.sh
[ -n "$1" ] || { echo "Usage: insmod filename [args]" >&2; exit 1; }
loaded=/run/orva-sandbox/modules
name=${1##*/}
name=${name%.ko}
if [ -e "$loaded/$name" ]; then
    echo "insmod: ERROR: could not insert module $1: File exists" >&2
    exit 1
fi
[ -d "$loaded" ] || mkdir -p "$loaded"
: >"$loaded/$name"
exit 0
