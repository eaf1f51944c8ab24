#!/usr/bin/env bash
# Cross-builds acqdrv for aarch64 and armhf (out/arm64, out/armhf) with
# Debian's cross compilers and runs there, under qemu-user, the unit suites,
# the POSIX and end-to-end suites (the deliverables and host processes on ARM,
# the simulator a native one on a pty), the software extended type on a long
# table of x87 answers, and the command-line demo. Each
# architecture ends with its libacqdrv1.so and libacqdrv2.so.
# ACQDRV_ARM_ARCHS picks some of "aarch64 armhf" (default both).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
acqdrv_need_packages "${ACQDRV_BUILD_PACKAGES[@]}" "${ACQDRV_ARM_PACKAGES[@]}"
jobs=$(nproc)

# the native simulator: an emulated process cannot start an ARM program
if [ ! -f out/build/build.ninja ]; then
    cmake -S . -B out/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build out/build -j "$jobs" --target orphysim compare_extended
simulator="$PWD/out/build/tools/orphysim/orphysim"
# x87 answers to more seeded cases than the committed table holds, for the
# ARM builds of the software type to give again
table="$PWD/out/extended_table.txt"
out/build/tests/compare_extended --dump "${ACQDRV_ARM_TABLE_CASES:-100000}" --seed 20261225 >"$table"
# CLI11's headers alone, so that the host's /usr/include stays out of the build
mkdir -p out/cli11
ln -sfn /usr/include/CLI out/cli11/CLI

for arch in ${ACQDRV_ARM_ARCHS:-aarch64 armhf}; do
    case "$arch" in
        aarch64) triple=aarch64-linux-gnu; dir=out/arm64; qemu=qemu-aarch64; machine=AArch64 ;;
        armhf) triple=arm-linux-gnueabihf; dir=out/armhf; qemu=qemu-arm; machine=ARM ;;
        *) echo "acqdrv: unknown architecture $arch" >&2; exit 1 ;;
    esac
    echo "== $arch: build ($dir)"
    start=$SECONDS
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="cmake/$triple.cmake" \
        -DCLI11_INCLUDE_DIR="$PWD/out/cli11" -DACQDRV_SIMULATOR="$simulator" >/dev/null
    cmake --build "$dir" -j "$jobs"
    for n in 1 2; do
        so="$dir/build/libacqdrv$n.so"
        readelf -h "$so" | grep -q "Machine: *$machine" || { echo "acqdrv: $so is not an $arch library" >&2; exit 1; }
    done
    built=$((SECONDS - start))

    echo "== $arch: tests under $qemu"
    start=$SECONDS
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
    tested=$((SECONDS - start))

    echo "== $arch: the software extended type on $(grep -vc '^#' "$table") x87 answers"
    ACQDRV_EXTENDED_TABLE="$table" "$qemu" -L "/usr/$triple" "$dir/tests/test_numbers" \
        --gtest_filter='SoftExtended.*' --gtest_brief=1 | tail -n 3

    echo "== $arch: acq demo under $qemu"
    start=$SECONDS
    timeout 300 "$qemu" -L "/usr/$triple" "$dir/tools/acq/acq" demo --simulator "$simulator" >"$dir/demo.log"
    grep -q "^Tour done" "$dir/demo.log" || { cat "$dir/demo.log"; echo "acqdrv: the demo did not finish on $arch" >&2; exit 1; }
    tail -n 3 "$dir/demo.log"
    demo=$((SECONDS - start))
    echo "acqdrv: $arch: build ${built} s, tests ${tested} s, demo ${demo} s; $dir/build/libacqdrv1.so and libacqdrv2.so"
done
