#!/bin/sh
# Sets everything up, builds korvane and runs it on the bundled example configuration.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target korvane
exec ./build/korvane -c examples/config.json5 "$@"
