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
# One process per CPU, each a shard of the tests: a sanitized process costs far more to start
# than one test takes, and leaks are reported when each process ends.
shards=$(nproc)
pids=""
i=0
while [ "$i" -lt "$shards" ]; do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i build-sanitize/tests/korvane_tests --gtest_brief=1 \
        > "build-sanitize/shard-$i.log" 2>&1 &
    pids="$pids $!"
    i=$((i + 1))
done
failed=0
i=0
for pid in $pids; do
    if ! wait "$pid"; then
        echo "sanitized unit tests, shard $i of $shards, failed:"
        cat "build-sanitize/shard-$i.log"
        failed=1
    fi
    i=$((i + 1))
done
[ "$failed" -eq 0 ] && echo "sanitized unit tests: all $shards shards passed"
exit "$failed"
