#!/usr/bin/env bash
# Builds the benchmarks and runs each briefly, so that they keep building and
# running. Their figures are printed, not judged: timings on a shared or busy
# machine say nothing about the code. The full run is
#   out/build/bench/acqdrv_bench --full   (and with --ser2net rfc2217 or raw)
# ACQDRV_BENCH_BUILD names another build folder (default out/build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ACQDRV_BENCH_BUILD:-out/build}
# ser2net for the runs over the network line
. scripts/deps.sh
acqdrv_need_packages "${ACQDRV_TEST_PACKAGES[@]}"

if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target acqdrv_bench acqdrv_bench_conversions

# a few readings of each kind against the paced simulator, a few seconds in all,
# on the pty and then through a ser2net on loopback in both of its modes
timeout 60 "$build/bench/acqdrv_bench" --quick
timeout 60 "$build/bench/acqdrv_bench" --quick --ser2net rfc2217
timeout 60 "$build/bench/acqdrv_bench" --quick --ser2net raw
# each conversion timed for a moment only
timeout 60 "$build/bench/acqdrv_bench_conversions" --benchmark_min_time=0.01
