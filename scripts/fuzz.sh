#!/bin/sh
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, writes the decoder's seed corpus
# and runs the decoder's fuzz target.
# Usage: scripts/fuzz.sh [SECONDS] [extra libFuzzer options...]
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD=build/fuzz
SECONDS_TO_RUN="${1:-300}"
[ $# -gt 0 ] && shift
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DSANITIZE=asan -DHALCYX_FUZZ=ON \
    -DHALCYX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target fuzz_zetdec fuzz_zetdec_seeds
CORPUS="$BUILD/fuzz/zetdec-corpus"
mkdir -p "$CORPUS"
"$BUILD/fuzz/fuzz_zetdec_seeds" "$CORPUS"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$BUILD/fuzz/fuzz_zetdec" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 "$@" "$CORPUS"
