#!/bin/sh
# Fake /usr/orva/bin/orvapkg, the package manager command.
#
# "version <name>" asks whether a package is installed: when
# /var/packages/<name>/INFO is a regular file it prints the package's version
# (its "version" key) and ends with 0; otherwise it ends with 1. Other
# commands are not played and end with 255.
FAKE_TOOL=/usr/orva/bin/orvapkg
. /usr/lib/orva-sandbox/fake-lib.sh
case "$1" in
version)
    case "$2" in
    "" | . | .. | */*)
        echo "orvapkg: invalid package name: $2" >&2
        exit 1
        ;;
    esac
    info="/var/packages/$2/INFO"
    if [ ! -f "$info" ]; then
        echo "orvapkg: $2 is not installed" >&2
        exit 1
    fi
    sed -n 's/^version="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$info" | head -n 1
    exit 0
    ;;
*)
    echo "orvapkg: unsupported command: $1" >&2
    exit 255
    ;;
esac
