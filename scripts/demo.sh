#!/usr/bin/env bash
# Builds acqdrv and runs the command-line host's demo: on the built-in
# simulated device, or on real hardware with --port /dev/ttyUSB0.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
acqdrv_need_packages "${ACQDRV_BUILD_PACKAGES[@]}"
cmake -S . -B out/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out/build --target acq orphysim acqdrv1 acqdrv2
exec out/build/tools/acq/acq demo "$@"
