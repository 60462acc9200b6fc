#!/bin/sh
# Fake /sbin/rmmod: records the call and unloads the module of that name
# that insmod loaded (a module file's name begins with its module's name).
# Like the real one it fails when no such module is loaded.
FAKE_TOOL=/sbin/rmmod
. /usr/lib/orva-sandbox/fake-lib.sh
loaded=/run/orva-sandbox/modules
for module in "$loaded/$1"*; do
    if [ -n "$1" ] && [ -e "$module" ]; then
        rm -f "$module"
        exit 0
    fi
done
echo "rmmod: ERROR: Module $1 is not currently loaded" >&2
exit 1
