#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test. Set SANITIZE=tsan for the ThreadSanitizer build.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
SANITIZE="${SANITIZE:-asan}"
BUILD="build/$SANITIZE"
JOBS="$(nproc)"
# ccache keys objects by paths relative to this folder and not by the build
# folder, so every clone of the tree shares them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
# The benchmarks build too, so that none can stop compiling unseen.
cmake -S . -B "$BUILD" -G Ninja -DSANITIZE="$SANITIZE" -DHALCYX_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# GLib, GIO, libsecret and Qt are not built for ThreadSanitizer: their own
# internals are suppressed (scripts/tsan-libs.supp), nothing of ours.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-libs.supp}"
# Every test declares its time-out; --timeout covers one that would not.
ctest --test-dir "$BUILD" -j "$JOBS" --timeout 120 --output-on-failure --no-tests=error
# Every test program lists the same names on every run, and they read as
# words: no raw bytes, addresses or bare indexes.
./scripts/check-test-names.sh "$BUILD"
