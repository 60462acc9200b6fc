#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test, then runs every fuzz target for a short time; then checks
# that the tests and the fuzz runs left nothing on the host.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

before=$(bash scripts/host-state.sh)

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=ON
cmake --build build/test -j"$(nproc)"
status=0
ctest --test-dir build/test --output-on-failure -j"$(nproc)" || status=$?

# Every fuzz target for a short fixed time, built with clang in a second
# build folder; a finding fails the command (scripts/fuzz.sh).
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPDATER_FUZZ=ON -DUPDATER_SANITIZE=ON -DUPDATER_TESTS=OFF
cmake --build build/fuzz -j"$(nproc)" --target fuzz_targets
bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}" || status=$?

after=$(bash scripts/host-state.sh)
if [ "$before" != "$after" ]; then
    echo "the tests left this behind on the host:"
    diff <(echo "$before") <(echo "$after") || true
    status=1
fi
exit "$status"
