#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test, then builds everything again in Release without a
# sanitizer (build/rel) and runs every test there under glibc's heap checks.
# The second run sees what a sanitizer cannot: a library that is not
# instrumented (FFmpeg's) writing past a buffer we gave it breaks the heap
# check at the block's end, or faults on the guard page the tests put after
# the padding such a library is promised (testsupport/av_picture.h).
# SANITIZE=tsan runs the ThreadSanitizer build alone, SANITIZE=none the
# Release build alone.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
SANITIZE="${SANITIZE:-asan}"
JOBS="$(nproc)"
# ccache keys objects by paths relative to this folder and not by the build
# folder, so every clone of the tree shares them.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# GLib, GIO, libsecret and Qt are not built for ThreadSanitizer: their own
# internals are suppressed (scripts/tsan-libs.supp), nothing of ours.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-libs.supp}"

# Builds in the folder (the first word) with the options given.
# The benchmarks build too, so that none can stop compiling unseen.
build() {
    dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DHALCYX_BENCH=ON "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

# Runs every test of the build folder, the environment first if given
# (VAR=value words).
run_tests() {
    dir=$1
    shift
    # Every test declares its time-out; --timeout covers one that would not.
    env "$@" ctest --test-dir "$dir" -j "$JOBS" --timeout 120 --output-on-failure --no-tests=error
}

# The Release build, its tests run under glibc's heap checks: each block
# carries a check byte just past its end, tested when the block is freed.
# Since glibc 2.34 the checks live in a library of their own that is
# preloaded; before, malloc itself has them.
release() {
    build build/rel -DCMAKE_BUILD_TYPE=Release -DSANITIZE=none
    debug=
    if /sbin/ldconfig -p 2>/dev/null | grep -q 'libc_malloc_debug\.so\.0 '; then debug=libc_malloc_debug.so.0; fi
    run_tests build/rel ${debug:+"LD_PRELOAD=$debug${LD_PRELOAD:+ $LD_PRELOAD}"} \
        "GLIBC_TUNABLES=glibc.malloc.check=3${GLIBC_TUNABLES:+:$GLIBC_TUNABLES}"
}

case "$SANITIZE" in
none)
    release
    ./scripts/check-test-names.sh build/rel
    ;;
*)
    build "build/$SANITIZE" -DSANITIZE="$SANITIZE"
    run_tests "build/$SANITIZE"
    # Every test program lists the same names on every run, and they read as
    # words: no raw bytes, addresses or bare indexes.
    ./scripts/check-test-names.sh "build/$SANITIZE"
    if [ "$SANITIZE" = asan ]; then release; fi
    ;;
esac
