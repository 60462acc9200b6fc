#!/bin/sh
# Fake /sbin/insmod: records the call and succeeds silently unless told otherwise.
FAKE_TOOL=/sbin/insmod
. /usr/lib/orva-sandbox/fake-lib.sh
exit 0
