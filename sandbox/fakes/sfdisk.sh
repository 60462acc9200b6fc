#!/bin/sh
# Fake /sbin/sfdisk: lists partitions the way the appliance's sfdisk does,
# read from the real partition table with the system's own sfdisk (kept
# aside). "sfdisk -l -uS [-N<n>] <disk>" prints one row per partition (only
# partition n with -N), in sectors, and nothing before it:
#   <device> <start> <end> <sectors> <id> <system type>
# e.g. "/dev/sda1       2048     532129     530082 fd Linux raid autodetect".
# A partition that is not in the table prints nothing and ends with 1.
# Other uses, and a scripted answer (SetTool), are handed over unchanged.
FAKE_TOOL=/sbin/sfdisk
. /usr/lib/orva-sandbox/fake-lib.sh
real=/usr/lib/orva-sandbox/real/sfdisk
list=0
number=
disk=
for arg in "$@"; do
    case "$arg" in
    -l) list=1 ;;
    -uS) ;;
    -N*) number=${arg#-N} ;;
    -*) exec "$real" "$@" ;;
    *) disk=$arg ;;
    esac
done
[ "$list" = 1 ] && [ -n "$disk" ] || exec "$real" "$@"
table=$("$real" --dump "$disk") || exit 1
echo "$table" | awk -v want="$number" '
function system_type(id) {
    if (id == "83") return "Linux"
    if (id == "82") return "Linux swap / Solaris"
    if (id == "fd") return "Linux raid autodetect"
    if (id == "5") return "Extended"
    if (id == "f") return "W95 Ext'"'"'d (LBA)"
    return "Unknown"
}
$2 == ":" {
    dev = $1
    n = dev; sub(/^.*[^0-9]/, "", n)
    if (want != "" && n != want) next
    start = ""; size = ""; id = ""
    for (i = 3; i <= NF; i++) {
        f = $i; sub(/,$/, "", f)
        if (f ~ /^start=/) { v = f; sub(/^start=/, "", v); if (v == "") { i++; v = $i; sub(/,$/, "", v) } start = v }
        else if (f ~ /^size=/) { v = f; sub(/^size=/, "", v); if (v == "") { i++; v = $i; sub(/,$/, "", v) } size = v }
        else if (f ~ /^type=/) { v = f; sub(/^type=/, "", v); id = tolower(v) }
    }
    printf "%-10s %10.0f %10.0f %10.0f %s %s\n", dev, start, start + size - 1, size, id, system_type(id)
    found = 1
}
END { exit found ? 0 : 1 }'
