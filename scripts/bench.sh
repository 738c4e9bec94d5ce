#!/bin/sh
# Builds the benchmarks in Release mode and runs them; each pair prints our
# time beside the peer library's and their ratio.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=build/rel
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALCYX_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target halcyx_bench
exec "$BUILD/bench/halcyx_bench" "$@"
