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
# the README's cross-build command, taken from the README itself, so that what
# users copy is what CI runs: it must configure as written, with nothing added
readme_configure=$(grep -m1 -E '^cmake -S \. -B out/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu\.cmake$' README.md) ||
    { echo "acqdrv: README.md shows no ARM configure command" >&2; exit 1; }

# where the headers are not, configure stops and says why: each case a setting,
# then the words its message must hold
mkdir -p out/arm-no-headers
while IFS='|' read -r setting expected why; do
    rm -rf out/arm-message
    if cmake -S . -B out/arm-message -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
        "$setting" >out/arm-message.log 2>&1; then
        echo "acqdrv: configure with $setting passed ($why)" >&2; exit 1
    fi
    # CMake wraps its messages: compare with the line breaks taken out
    tr -s ' \n' ' ' <out/arm-message.log | grep -qF "$expected" ||
        { cat out/arm-message.log; echo "acqdrv: no \"$expected\" in the message ($why)" >&2; exit 1; }
    echo "acqdrv: configure stops as it should: $why"
done <<EOF_CASES
-DACQDRV_HOST_INCLUDE_DIRS=$PWD/out/arm-no-headers|nor in the host's $PWD/out/arm-no-headers: apt-get install libcli11-dev|the host has no CLI11: the package to install and where it was looked for
-DCLI11_INCLUDE_DIR=$PWD/out/arm-no-headers|CLI11_INCLUDE_DIR=$PWD/out/arm-no-headers holds no CLI/CLI.hpp|a folder given that holds no CLI11: the folder is named, not a package
EOF_CASES
rm -rf out/arm-message out/arm-message.log out/arm-no-headers

for arch in ${ACQDRV_ARM_ARCHS:-aarch64 armhf}; do
    case "$arch" in
        aarch64) triple=aarch64-linux-gnu; dir=out/arm64; qemu=qemu-aarch64; machine=AArch64 ;;
        armhf) triple=arm-linux-gnueabihf; dir=out/armhf; qemu=qemu-arm; machine=ARM ;;
        *) echo "acqdrv: unknown architecture $arch" >&2; exit 1 ;;
    esac
    echo "== $arch: the README's command, verbatim, in a fresh $dir"
    start=$SECONDS
    rm -rf "$dir"
    configure=${readme_configure//out\/arm64/$dir}
    configure=${configure//aarch64-linux-gnu/$triple}
    echo "$configure"
    bash -c "$configure" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; echo "acqdrv: the README's ARM command failed for $arch" >&2; exit 1; }
    echo "== $arch: build ($dir)"
    # the tests' own setting on top: the native simulator they start
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACQDRV_SIMULATOR="$simulator" >/dev/null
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
