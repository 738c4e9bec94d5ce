#!/bin/sh
# Builds the benchmarks in Release mode and runs them; each pair prints our
# time beside the peer library's and their ratio.
#
#   ./scripts/bench.sh [--repetitions=N] [FILTER] [halcyx_bench options...]
#
# A word not starting with '-' is a filter: the benchmarks whose names match
# it (a regular expression) run, as with --benchmark_filter=FILTER.
# Every benchmark runs N times (5 by default), the repetitions of all
# benchmarks interleaved at random, and the table gives the medians: on a
# shared machine one sample moves by tens of percent. --repetitions=1 runs
# each once; a --benchmark_repetitions=... of your own is passed on as is.
# A benchmark that cannot run makes the script fail (status 1) and is named
# after the table.
set -eu
cd "$(dirname "$0")/.."
REPETITIONS=5
OWN_REPETITIONS=no
for arg in "$@"; do
    case "$arg" in
    --repetitions=*)
        REPETITIONS=${arg#--repetitions=}
        case "$REPETITIONS" in
        '' | *[!0-9]* | 0*)
            echo "bench.sh: --repetitions takes a whole number from 1 up, not '$REPETITIONS'" >&2
            exit 2
            ;;
        esac
        ;;
    --benchmark_repetitions=*) OWN_REPETITIONS=yes ;;
    esac
done
# Our own option off the list, a bare word turned into the filter, the
# others passed on in their order.
for arg in "$@"; do
    shift
    case "$arg" in
    --repetitions=*) ;;
    -*) set -- "$@" "$arg" ;;
    *) set -- "$@" --benchmark_filter="$arg" ;;
    esac
done
./scripts/install-deps.sh
BUILD=build/rel
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALCYX_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target halcyx_bench
if [ "$OWN_REPETITIONS" = no ] && [ "$REPETITIONS" -gt 1 ]; then
    set -- --benchmark_repetitions="$REPETITIONS" --benchmark_enable_random_interleaving=true \
        --benchmark_display_aggregates_only=true "$@"
fi
status=0
"$BUILD/bench/halcyx_bench" "$@" || status=$?
if [ "$status" -ne 0 ]; then
    echo "bench.sh: the benchmarks failed (status $status)" >&2
fi
exit "$status"
