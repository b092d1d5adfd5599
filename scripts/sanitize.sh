#!/bin/sh
# Builds the unit tests under AddressSanitizer, UBSan and LeakSanitizer, in a directory of their
# own, and runs them: the first finding fails the run. They are built by clang 16, while the
# binary the end-to-end tests run is GCC's: every test runs as one compiler built it, and a
# compiler's fault in the code it generates meets the tests of the other build too.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
# A directory configured by another compiler is configured afresh: CMake keeps the first one.
if [ -f build-sanitize/CMakeCache.txt ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=/usr/bin/clang++-16$' build-sanitize/CMakeCache.txt; then
    rm -rf build-sanitize
fi
# -O1 keeps the sanitized code fast enough to run; line tables are all a report needs.
cmake -S . -B build-sanitize -G Ninja -DKORVANE_SANITIZE=ON -DKORVANE_WERROR=ON -DBUILD_TESTING=ON \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=/usr/bin/clang-16 -DCMAKE_CXX_COMPILER=/usr/bin/clang++-16 \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
cmake --build build-sanitize --target korvane_tests
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1"
# One process per CPU, each a shard of the tests: a sanitized process costs far more to start
# than one test takes, and leaks are reported when each process ends. Each shard has a time limit,
# so that a test that hangs fails the run instead of holding it; its log's last lines name it.
shards=$(nproc)
limit=${KORVANE_SHARD_TIMEOUT:-600}
rm -f build-sanitize/shard-*.log build-sanitize/shard-*.json
pids=""
i=0
while [ "$i" -lt "$shards" ]; do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i GTEST_OUTPUT="json:build-sanitize/shard-$i.json" \
        timeout -k 30 "$limit" build-sanitize/tests/korvane_tests > "build-sanitize/shard-$i.log" 2>&1 &
    pids="$pids $!"
    i=$((i + 1))
done
failed=0
i=0
for pid in $pids; do
    code=0
    wait "$pid" || code=$?
    if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
        echo "sanitized unit tests, shard $i of $shards, still running after $limit s; its last lines:"
        tail -n 30 "build-sanitize/shard-$i.log"
        failed=1
    elif [ "$code" -ne 0 ]; then
        echo "sanitized unit tests, shard $i of $shards, failed:"
        # The passed tests' lines say nothing.
        grep -v -e '^\[ RUN      \]' -e '^\[       OK \]' "build-sanitize/shard-$i.log" || true
        failed=1
    fi
    i=$((i + 1))
done
[ "$failed" -eq 0 ] || exit 1
echo "sanitized unit tests: all $shards shards passed"
