#!/usr/bin/env bash
# The long comparison of the software extended type against the x87: 10^8
# seeded random operations per operation (add, sub, mul, div, compare,
# round, each conversion), with the 128-bit and with the portable 64-bit
# arithmetic (the one armhf runs), over every core. x86 only.
#   scripts/compare-extended.sh [count per operation] [seed]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
acqdrv_need_packages "${ACQDRV_BUILD_PACKAGES[@]}"
count=${1:-100000000}
seed=${2:-20261224}
threads=${ACQDRV_COMPARE_THREADS:-$(nproc)}

cmake -S . -B out/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out/build -j "$threads" --target compare_extended compare_extended_portable
for variant in compare_extended compare_extended_portable; do
    echo "== $variant: $count per operation, seed $seed, $threads threads"
    out/build/tests/$variant --count "$count" --seed "$seed" --threads "$threads"
done
