#!/usr/bin/env bash
# Builds the updater and runs it on a simulated appliance in the sandbox:
# usage, an option error, then a full update of an appliance that can take
# the sample patch (boot partitions with the current images, a data volume,
# a system disk), showing its progress records as they change, the system
# log and the update log. Ends with the full update's exit code.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_TESTS=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" --target updater appliance-sandbox

sandbox=build/demo/sandbox/appliance-sandbox
updater=build/demo/updater

echo "== usage =="
"$sandbox" --updater "$updater" -- -h || true
echo
echo "== an option error =="
"$sandbox" --updater "$updater" -- -z || true
echo
echo "== a full update =="
"$sandbox" --updater "$updater"
