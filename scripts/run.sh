#!/bin/sh
# Sets everything up, builds korvane and runs it on the bundled example configuration. The build is
# the Release build the test command tests, in the same directory, so that neither rebuilds the other's.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --target korvane
exec ./build/korvane -c examples/config.json5 "$@"
