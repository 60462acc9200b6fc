#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test; then checks that the tests left nothing on the host.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

before=$(bash scripts/host-state.sh)

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=ON
cmake --build build/test -j"$(nproc)"
status=0
ctest --test-dir build/test --output-on-failure -j"$(nproc)" || status=$?

after=$(bash scripts/host-state.sh)
if [ "$before" != "$after" ]; then
    echo "the tests left this behind on the host:"
    diff <(echo "$before") <(echo "$after") || true
    status=1
fi
exit "$status"
