#!/bin/sh
# Sets everything up, builds korvane and runs the whole test suite: the end-to-end tests against
# the built binary, then the unit tests under the sanitizers (scripts/sanitize.sh), which are the
# only build of the unit tests it makes. The binary is the Release build, as a packager makes it,
# with every warning an error: GCC warns at -O3 of what it does not see at -O2, and one build of
# src/ serves both the warnings and the end-to-end tests. It ends with what the run skipped, of both stages; with
# CI=true a skip fails it, and so does a stage that finds no test.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
# BUILD_TESTING stated: a value left in the cache would otherwise decide whether any test exists.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DKORVANE_WERROR=ON
cmake --build build --target korvane korvane_compiler_tests
export KORVANE_E2E_SKIP_LOG="$PWD/build/e2e-skipped.log"
: > "$KORVANE_E2E_SKIP_LOG"
# With the end-to-end tests, the GCC build's own: the shapes of coroutine code GCC 12 builds wrong.
ctest --test-dir build --output-on-failure --no-tests=error -j "$(nproc)" -R '^(e2e|compiler)\.'
./scripts/sanitize.sh
/usr/bin/python3 scripts/skip_report.py "$KORVANE_E2E_SKIP_LOG" build-sanitize/shard-*.json
