#!/bin/sh
# The appliance's cksum: "-o 3" selects the POSIX CRC, which is what the
# system's own cksum (kept aside) prints: "crc size name".
FAKE_TOOL=/usr/bin/cksum
. /usr/lib/orva-sandbox/fake-lib.sh
if [ "$1" = "-o" ]; then
    if [ "$2" != 3 ]; then
        echo "cksum: unsupported algorithm: $2" >&2
        exit 1
    fi
    shift 2
fi
exec /usr/lib/orva-sandbox/real/cksum "$@"
