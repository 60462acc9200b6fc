#!/bin/sh
# Fake /usr/orva/etc/rc.d/J30DisableNCQ.sh: records the call and succeeds silently unless told otherwise.
FAKE_TOOL=/usr/orva/etc/rc.d/J30DisableNCQ.sh
. /usr/lib/orva-sandbox/fake-lib.sh
exit 0
