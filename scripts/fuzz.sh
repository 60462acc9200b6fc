#!/usr/bin/env bash
# Runs every libFuzzer target of build/fuzz, and every Python fuzz target
# fuzz/*_fuzz.py (the collection's appliance-side readers, with Debian's
# Python), for a fixed time each, two at a time, on a copy of its seed corpus (fuzz/corpus/<target without _fuzz>) in
# a temporary folder that is removed afterwards. Fails when any target finds
# something; the others still run. Crash inputs are kept under
# build/fuzz-findings/<target>/.
#
#   scripts/fuzz.sh [seconds per target] [target ...]
# Environment: FUZZ_BUILD (default build/fuzz), FUZZ_JOBS (default 2).
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
shift || true
build=${FUZZ_BUILD:-build/fuzz}
jobs=${FUZZ_JOBS:-2}
targets=("$@")
if ((${#targets[@]} == 0)); then
    for f in fuzz/*_fuzz.cpp fuzz/*_fuzz.py; do
        n=${f##*/}
        targets+=("${n%.*}")
    done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/updater-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
findings=$PWD/build/fuzz-findings

run_one() {
    local name=$1 corpus=fuzz/corpus/${1%_fuzz}
    local binary=$build/fuzz/$name log=$work/$name.log
    mkdir -p "$work/corpus/$name" "$findings/$name"
    if [ -f "fuzz/$name.py" ]; then
        if [ -d "$corpus" ]; then cp -r "$corpus/." "$work/corpus/$name/"; fi
        /usr/bin/python3 "fuzz/$name.py" "$seconds" "$work/corpus/$name" "$findings/$name/" >"$log" 2>&1
        return
    fi
    if [ ! -x "$binary" ]; then
        echo "missing $binary" >"$log"
        return 1
    fi
    mkdir -p "$work/corpus/$name" "$findings/$name"
    if [ -d "$corpus" ]; then cp -r "$corpus/." "$work/corpus/$name/"; fi
    "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$findings/$name/" "$work/corpus/$name" >"$log" 2>&1
}

status=0
running=0
declare -A pids
for name in "${targets[@]}"; do
    run_one "$name" &
    pids[$name]=$!
    running=$((running + 1))
    if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
    fi
done

printf '%-22s %12s %10s  %s\n' target executions "exec/s" result
for name in "${targets[@]}"; do
    result=ok
    wait "${pids[$name]}" || result=FAILED
    log=$work/$name.log
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    printf '%-22s %12s %10s  %s\n' "$name" "${runs:-?}" "${rate:-?}" "$result"
    if [ "$result" != ok ]; then
        status=1
        echo "---- $name ----"
        tail -n 60 "$log"
        echo "----"
    fi
    rmdir "$findings/$name" 2>/dev/null || true
done
rmdir "$findings" 2>/dev/null || true
exit "$status"
