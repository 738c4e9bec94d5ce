#!/bin/sh
# Builds the Qon receive-side fuzz target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, writes its seed corpus of valid
# frames and runs it.
# Usage: scripts/fuzz_qon.sh [SECONDS] [extra libFuzzer options...]
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=build/fuzz
SECONDS_TO_RUN="${1:-300}"
[ $# -gt 0 ] && shift
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DSANITIZE=asan -DHALCYX_FUZZ=ON \
    -DHALCYX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target fuzz_qon fuzz_qon_seeds
CORPUS="$BUILD/fuzz/qon-corpus"
mkdir -p "$CORPUS"
"$BUILD/fuzz/fuzz_qon_seeds" "$CORPUS"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$BUILD/fuzz/fuzz_qon" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 "$@" "$CORPUS"
