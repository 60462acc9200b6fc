#!/usr/bin/env bash
# Builds the updater and the appliance sandbox and shows a full update of a
# simulated appliance that can take the sample patch (boot partitions with
# the current images, a data volume, a system disk): the live progress bar,
# then the summary (exit code and its meaning, the second boot partition's
# files before and after, the files staged on the volume, the log files).
# A second run breaks the payload to show a failed update and its rollback.
# Ends with the full update's exit code.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/demo-build.sh
demo_build updater appliance-sandbox

sandbox=build/demo/sandbox/appliance-sandbox
updater=build/demo/updater

echo
echo "######## a full update with a 64 MB payload ########"
rc=0
"$sandbox" --updater "$updater" --payload-mb 64 || rc=$?
echo
echo "######## the same with a corrupt payload (--break payload) ########"
"$sandbox" --updater "$updater" --break payload || true
exit "$rc"
