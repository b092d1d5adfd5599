#!/bin/sh
# Builds the unit tests under AddressSanitizer, UBSan and LeakSanitizer, in a directory of their
# own, and runs them: the first finding fails the run.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
# -O1 keeps the sanitized code fast enough to run; line tables are all a report needs.
cmake -S . -B build-sanitize -G Ninja -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
cmake --build build-sanitize --target korvane_tests
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1"
ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)" -E '^e2e\.'
