#!/bin/sh
# Builds a libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, writes its seed corpus of valid
# inputs and runs it.
# Usage: scripts/fuzz.sh [zetdec|qon|assistant|prefs_blob] [SECONDS] [extra libFuzzer options...]
#   zetdec: the compressed-frame decoder (default); qon: the Qon receive side;
#   assistant: the assistant protocol's unpacking; prefs_blob: preference blobs.
set -eu
cd "$(dirname "$0")/.."
TARGET=zetdec
case "${1:-}" in zetdec|qon|assistant|prefs_blob) TARGET="$1"; shift ;; esac
SECONDS_TO_RUN="${1:-300}"
[ $# -gt 0 ] && shift
./scripts/install-deps.sh
BUILD=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DSANITIZE=asan -DHALCYX_FUZZ=ON \
    -DHALCYX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
CORPUS="$BUILD/fuzz/$TARGET-corpus"
mkdir -p "$CORPUS"
case "$TARGET" in
zetdec|qon)
    cmake --build "$BUILD" --target "fuzz_$TARGET" "fuzz_${TARGET}_seeds"
    "$BUILD/fuzz/fuzz_${TARGET}_seeds" "$CORPUS" ;;
*)  cmake --build "$BUILD" --target "fuzz_$TARGET" ;;  # starts from an empty corpus
esac
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$BUILD/fuzz/fuzz_$TARGET" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 "$@" "$CORPUS"
