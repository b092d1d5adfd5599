#!/bin/sh
# Sets everything up, builds korvane and runs the whole test suite: the end-to-end tests against
# the built binary, then the unit tests under the sanitizers (scripts/sanitize.sh), which are the
# only build of the unit tests it makes.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target korvane
ctest --test-dir build --output-on-failure -j "$(nproc)" -R '^e2e\.'
./scripts/sanitize.sh
