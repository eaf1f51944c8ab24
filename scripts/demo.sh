#!/usr/bin/env bash
# Builds acqdrv, installs it into out/install (no root needed) and runs the
# command-line host's demo from there: on the built-in simulated device, or
# on real hardware with --port /dev/ttyUSB0. Ends with the line that puts
# acq and orphysim on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
acqdrv_need_packages "${ACQDRV_BUILD_PACKAGES[@]}"
prefix="$PWD/out/install"
cmake -S . -B out/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out/build --target acq orphysim acqdrv1 acqdrv2
cmake --install out/build --prefix "$prefix" >/dev/null
echo "acqdrv: installed into $prefix"

status=0
"$prefix/bin/acq" demo "$@" || status=$?

cat <<MESSAGE

acq and orphysim are in $prefix/bin. To run them by name in this shell:
  export PATH="$prefix/bin:\$PATH"
MESSAGE
exit "$status"
