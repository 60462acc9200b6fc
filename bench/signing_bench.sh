#!/usr/bin/env bash
# What signing a patch costs: builds a patch whose payload is --mib MiB of
# random data (xz preset 0, a thread per core), makes a key with minisign,
# and times, each --runs times (medians printed):
#   sign      mkpatch --sign KEY --patch DIR   (SHA-256 of every file, the
#             manifest, the signature)
#   check     mkpatch --check DIR --public-key PUB (signature, every file's
#             SHA-256 and checksum.orva)
#   module    the SHA-256 of every file the way the collection takes it, on
#             the controller and again on the appliance (Python's hashlib,
#             1 MiB reads)
#   sha256sum sha256sum of the same files: the physical limit
#
#   bench/signing_bench.sh [--mib N] [--runs N] [--mkpatch PATH] [--updater PATH]
# (as root or not; needs minisign; the patch is built in a temporary folder
# that is removed at the end)
set -euo pipefail
. "$(dirname "$0")/sample_patch.sh"
mib=32 runs=3
mkpatch=build/bench/mkpatch updater=build/bench/updater
while [ $# -gt 0 ]; do
    case "$1" in
        --mib) mib=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --mkpatch) mkpatch=$2; shift 2 ;;
        --updater) updater=$2; shift 2 ;;
        *) echo "usage: $0 [--mib N] [--runs N] [--mkpatch PATH] [--updater PATH]" >&2; exit 2 ;;
    esac
done
work=$(mktemp -d "${TMPDIR:-/tmp}/signing-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

sample_patch "$work" "$mib" "$mkpatch" "$updater"
minisign -G -W -p "$work/k.pub" -s "$work/k.key" >/dev/null
files=$(cd "$work/upd@te" && find . -type f ! -name 'SHA256SUMS*' | sort)
bytes=$(cd "$work/upd@te" && du -cb $files | tail -n 1 | cut -f 1)

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
timed() {  # seconds of one run of the command
    local t0 t1
    t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
module_hash() {
    (cd "$work/upd@te" && /usr/bin/python3 - $files <<'END'
import hashlib, sys
for name in sys.argv[1:]:
    h = hashlib.sha256()
    with open(name, 'rb') as f:
        for chunk in iter(lambda: f.read(1 << 20), b''):
            h.update(chunk)
END
)
}
sums() { (cd "$work/upd@te" && sha256sum $files); }

declare -A results
for what in sign check module sha256sum; do
    for _ in $(seq "$runs"); do
        cat "$work/upd@te"/* >/dev/null 2>&1 || true  # the files in the page cache for each
        case $what in
            sign) timed "$mkpatch" --sign "$work/k.key" --patch "$work/upd@te" ;;
            check) timed "$mkpatch" --check "$work/upd@te" --public-key "$work/k.pub" ;;
            module) timed module_hash ;;
            sha256sum) timed sums ;;
        esac
    done | median >"$work/$what.median"
    results[$what]=$(cat "$work/$what.median")
done
printf 'patch of %d MiB payload: %d bytes in %d files (runs: %d, medians)\n' "$mib" "$bytes" "$(echo "$files" | wc -l)" "$runs"
for what in sign check module sha256sum; do
    awk -v w="$what" -v t="${results[$what]}" -v s="${results[sha256sum]}" -v b="$bytes" \
        'BEGIN { printf "  %-10s %8.3f s  %6.0f MiB/s  %5.2f x sha256sum\n", w, t, b / 1048576 / t, t / s }'
done
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
