#!/usr/bin/env bash
# Builds everything and runs every test suite: unit, end-to-end, CLI,
# Python, sanitizers, fuzzing (short) and the Windows DLLs under Wine.
# ACQDRV_SKIP_WINDOWS=1 leaves out the Wine run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
acqdrv_need_packages "${ACQDRV_BUILD_PACKAGES[@]}" "${ACQDRV_TEST_PACKAGES[@]}"
jobs=$(nproc)

echo "== build and test (out/build)"
cmake -S . -B out/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out/build -j "$jobs"
ctest --test-dir out/build --output-on-failure -j "$jobs"

for extra in scripts/test-*.sh; do
    [ -e "$extra" ] || continue
    echo "== $extra"
    bash "$extra"
done

if [ "${ACQDRV_SKIP_WINDOWS:-0}" != 1 ] && [ -e .ci/windows.sh ]; then
    echo "== Windows DLLs under Wine"
    bash .ci/windows.sh
fi
echo "acqdrv: all test suites passed"
