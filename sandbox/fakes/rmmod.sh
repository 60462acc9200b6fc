#!/bin/sh
# Fake /sbin/rmmod: records the call and succeeds silently unless told otherwise.
FAKE_TOOL=/sbin/rmmod
. /usr/lib/orva-sandbox/fake-lib.sh
exit 0
