#!/bin/sh
# Builds a libFuzzer target with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz, writes its seed corpus of valid
# inputs and runs it.
# Usage: scripts/fuzz.sh [TARGET] [SECONDS] [extra libFuzzer options...]
#   zetdec: the compressed-frame decoder (default); qon: the Qon receive side;
#   prop: property files; devprefs: device preference files (XML and
#   key=value); qtprefs: the QuickTime-source preference file; edid: EDID text
#   files; devnode: the device-node server against a hostile client; finder:
#   discovery replies; assistant: the assistant protocol's unpacking;
#   prefs_blob: preference blobs.
# Several processes: add -jobs=N -workers=N (N at most 4 on a shared machine).
# Builds without libFuzzer replay each target's seeds as the tests
# FuzzReplay_<target> (fuzz/CMakeLists.txt).
set -eu
cd "$(dirname "$0")/.."
TARGET=zetdec
case "${1:-}" in zetdec|qon|prop|devprefs|qtprefs|edid|devnode|finder|assistant|prefs_blob) TARGET="$1"; shift ;; esac
case "$TARGET" in
    # Server and search threads outlive an input: leaks are looked for at
    # exit instead of after every input.
    devnode|finder) DEFAULTS="-detect_leaks=0" ;;
    # Every line of a key=value file is read byte by byte: short inputs.
    devprefs) DEFAULTS="-max_len=768" ;;
    *) DEFAULTS="" ;;
esac
SECONDS_TO_RUN="${1:-300}"
[ $# -gt 0 ] && shift
./scripts/install-deps.sh
BUILD=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DSANITIZE=asan -DHALCYX_FUZZ=ON \
    -DHALCYX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
CORPUS="$BUILD/fuzz/$TARGET-corpus"
mkdir -p "$CORPUS"
case "$TARGET" in
assistant)
    cmake --build "$BUILD" --target "fuzz_$TARGET" ;;  # starts from an empty corpus
*)  cmake --build "$BUILD" --target "fuzz_$TARGET" "fuzz_${TARGET}_seeds"
    "$BUILD/fuzz/fuzz_${TARGET}_seeds" "$CORPUS" ;;
esac
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
exec "$BUILD/fuzz/fuzz_$TARGET" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 $DEFAULTS "$@" "$CORPUS"
