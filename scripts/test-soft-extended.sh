#!/usr/bin/env bash
# The whole test suite once more with the software extended type on x86
# (out/soft): the arithmetic ARM builds run, checked here beside the x87.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
acqdrv_need_packages "${ACQDRV_BUILD_PACKAGES[@]}"
jobs=$(nproc)
cmake -S . -B out/soft -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACQDRV_SOFT_EXTENDED=ON >/dev/null
cmake --build out/soft -j "$jobs"
ctest --test-dir out/soft --output-on-failure -j "$jobs"
