#!/bin/sh
# Fake /sbin/sfdisk: records the call and succeeds silently unless told otherwise.
FAKE_TOOL=/sbin/sfdisk
. /usr/lib/orva-sandbox/fake-lib.sh
exit 0
