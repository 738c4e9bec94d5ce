#!/bin/sh
# Installs what is needed, builds everything and runs the main program on the
# built-in simulated device.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=build/rel
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
echo "Built into $BUILD. The capture application does not exist yet;"
echo "run the tests with ./scripts/test.sh."
