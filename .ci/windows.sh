#!/usr/bin/env bash
# The 32-bit Windows deliverables: cross-builds ACQDRV1.DLL and ACQDRV2.DLL
# with mingw-w64, checks their export tables (names and ordinals), builds the
# native device simulator and the Win32 test host, and runs the host under
# Wine against the simulator. Everything goes to out/win32 of this checkout.
# Ends with "N passed, M failed"; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/out/win32
jobs=$(nproc)
started=$(date +%s)

# --- what the run needs, installed when missing (as root) -----------------
need=(cmake ninja-build g++ python3 googletest g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32)
# the native configure of the simulator reads the whole project
if [ -e scripts/deps.sh ]; then
    . scripts/deps.sh
    need+=("${ACQDRV_BUILD_PACKAGES[@]}" "${ACQDRV_TEST_PACKAGES[@]}")
fi
missing=()
for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "windows: missing packages; run: sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "== installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # wine32 lives in the i386 architecture
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
fi

passed=0
failed=0
check() {  # check NAME COMMAND...: runs one check and counts it
    local name=$1
    shift
    if "$@"; then
        echo "ok: $name"
        passed=$((passed + 1))
    else
        echo "FAILED: $name"
        failed=$((failed + 1))
    fi
}

# --- the DLLs --------------------------------------------------------------
echo "== cross-build of the DLLs (out/win32/build)"
cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" >/dev/null
cmake --build "$out/build" -j "$jobs" --target acqdrv1 acqdrv2
dlls=$out/build/build

# The export table of the 16-bit library: ordinal and name, one a line.
expected_exports="1 DLLFUNCTIONDIRECTORY
2 EA
3 NEA
4 EAD
5 NEAD
6 SA
7 NSA
8 SAD
9 NSAD
10 EB
11 NEB
12 SB
13 NSB
14 DETAIL
15 TITRE
16 PEAD
17 PSAD
18 RSA
19 RSAD
20 RSB
21 WEP"

# Prints "ordinal name" for every exported name of a DLL, by ordinal.
exports_of() {
    i686-w64-mingw32-objdump -p "$1" | awk '
        /^Ordinal Base/ { base = $3 }
        /^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
        table && /^[ \t]*$/ { table = 0 }
        table { gsub(/[\[\]]/, " "); print $1 + base, $2 }' | sort -n
}

# True when a DLL exports exactly the expected table.
exports_match() {
    [ "$(exports_of "$1")" = "$expected_exports" ]
}

# True when a DLL needs no DLL beyond those of Windows itself (Winsock for
# ports on another machine).
stands_alone() {
    local deps
    deps=$(i686-w64-mingw32-objdump -p "$1" | awk '/DLL Name:/ { print tolower($3) }' | sort -u | tr '\n' ' ')
    echo "   imports: $deps"
    [ "$deps" = "kernel32.dll msvcrt.dll ws2_32.dll " ]
}

for n in 1 2; do
    dll=$dlls/ACQDRV$n.DLL
    echo "== export table of ACQDRV$n.DLL"
    i686-w64-mingw32-objdump -p "$dll" | sed -n '/^Name /p;/^Ordinal Base/p;/^\[Ordinal\/Name Pointer\] Table/,/^[[:space:]]*$/p'
    echo "   as ordinal and name:"
    exports_of "$dll" | sed 's/^/   /'
    check "ACQDRV$n.DLL exports the 21 names at their ordinals" exports_match "$dll"
    check "ACQDRV$n.DLL needs only system DLLs" stands_alone "$dll"
done

# --- the simulator, native ---------------------------------------------------
echo "== device simulator (out/win32/native)"
cmake -S . -B "$out/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACQDRV_TESTS=OFF >/dev/null
cmake --build "$out/native" -j "$jobs" --target orphysim
orphysim=$out/native/tools/orphysim/orphysim

# --- the Win32 host, and its run under Wine --------------------------------
echo "== Win32 test host (out/win32/host)"
cmake -S tests/win32 -B "$out/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DACQDRV_DLL_DIR="$dlls" -DACQDRV_ORPHYSIM="$orphysim" -DACQDRV_WINE_WORK="$out" >/dev/null
cmake --build "$out/host" -j "$jobs"

echo "== Wine tests"
log=$out/wine_host.log
set +e
ctest --test-dir "$out/host" --output-on-failure -V 2>&1 | tee "$log"
ctest_status=${PIPESTATUS[0]}
set -e
host_passed=$(sed -n 's/.*\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -1)
host_failed=$(sed -n 's/.*\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$log" | tail -1)
passed=$((passed + ${host_passed:-0}))
failed=$((failed + ${host_failed:-0}))
# a host that crashed or ran nothing has no count of its own
if [ "$ctest_status" -ne 0 ] && [ "${host_failed:-0}" -eq 0 ]; then failed=$((failed + 1)); fi
if [ -z "$host_passed" ] && [ -z "$host_failed" ]; then failed=$((failed + 1)); fi

echo "windows: $(($(date +%s) - started)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
