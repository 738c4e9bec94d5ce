#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test. Set SANITIZE=tsan for the ThreadSanitizer build.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
SANITIZE="${SANITIZE:-asan}"
BUILD="build/$SANITIZE"
JOBS="$(nproc)"
cmake -S . -B "$BUILD" -G Ninja -DSANITIZE="$SANITIZE" -DHALCYX_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --no-tests=error
