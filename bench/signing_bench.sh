#!/usr/bin/env bash
# What signing a patch costs: builds a patch whose payload is --mib MiB of
# random data (xz preset 0, a thread per core), makes two keys with
# minisign (one without a password, one with), and times, each --runs
# times (medians printed):
#   sign      mkpatch --sign KEY --patch DIR   (every file read once for its
#             SHA-256 and checksum.orva's CRC, the manifest, the signature)
#   sign-pw   the same with the key that has a password (--password-file):
#             the key's password derivation (scrypt, slow on purpose) is
#             the difference, printed apart
#   check     mkpatch --check DIR --public-key PUB (signature, every file
#             read once for its SHA-256 and checksum.orva's CRC)
#   module    the SHA-256 of every file the way the collection takes it, on
#             the controller and again on the appliance (Python's hashlib,
#             OpenSSL's SHA-256, 1 MiB reads)
#   sha256sum coreutils' sha256sum of the same files
# Each line is given against the module and against sha256sum. Targets:
# check at most 1.4 times the module; sign at most that plus the signature
# (and, with a password, the derivation).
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
printf 'bench password\nbench password\n' | minisign -G -p "$work/pw.pub" -s "$work/pw.key" >/dev/null 2>&1
printf 'bench password\n' >"$work/pw.password"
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

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A results
# Round by round, so that a change of load falls on every line alike.
for _ in $(seq "$runs"); do
    for what in sign sign-pw check module sha256sum; do
        (cd "$work/upd@te" && cat $files >/dev/null)  # the files in the page cache for each
        case $what in
            sign) timed "$mkpatch" --sign "$work/k.key" --patch "$work/upd@te" ;;
            sign-pw) timed "$mkpatch" --sign "$work/pw.key" --password-file "$work/pw.password" --patch "$work/upd@te" ;;
            check) timed "$mkpatch" --check "$work/upd@te" --public-key "$work/pw.pub" ;;
            module) timed module_hash ;;
            sha256sum) timed sums ;;
        esac >>"$work/$what.times"
    done
done
for what in sign sign-pw check module sha256sum; do
    results[$what]=$(median <"$work/$what.times")
done
printf 'patch of %d MiB payload: %d bytes in %d files (runs: %d, medians)\n' "$mib" "$bytes" "$(echo "$files" | wc -l)" "$runs"
for what in sign sign-pw check module sha256sum; do
    awk -v w="$what" -v t="${results[$what]}" -v m="${results[module]}" -v s="${results[sha256sum]}" -v b="$bytes" \
        'BEGIN { printf "  %-10s %8.3f s  %6.0f MiB/s  %5.2f x module  %5.2f x sha256sum\n", w, t, b / 1048576 / t, t / m, t / s }'
done
awk -v p="${results[sign-pw]}" -v n="${results[sign]}" \
    'BEGIN { printf "  password derivation of the key (sign-pw - sign): %.3f s\n", p - n }'
printf 'load average: %s before, %s after\n' "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
