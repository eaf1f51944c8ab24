#!/usr/bin/env bash
# The Windows deliverables in both widths: cross-builds ACQDRV1.DLL and
# ACQDRV2.DLL with mingw-w64 for 32-bit hosts (i686, into out/win32) and for
# x64 hosts (x86_64, into out/win64), checks their export tables (names and
# ordinals) and imports, builds the native device simulator and the test host
# of each width, and runs each host under Wine (a win32 prefix, a win64 one)
# against the simulator; then acq.exe beside the native acq, orphysim.exe
# with acq.exe's demo (tests/win32/sim_wine.py), acq.exe's live view and its
# dashboard; then
# packs each width's kit (out/acqdrv-VERSION-win32.zip,
# out/acqdrv-VERSION-win64.zip) and tests it unpacked in a fresh prefix.
# Everything goes under out/ of this checkout.
# Ends with "N passed, M failed"; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
started=$(date +%s)

# --- what the run needs, installed when missing (as root) -----------------
# wine32 runs the 32-bit host, wine64 the x64 one
need=(cmake ninja-build g++ python3 googletest g++-mingw-w64-i686 binutils-mingw-w64-i686
      g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine32 wine64)
# dpkg-source unpacks the Debian sources of cpp-httplib and libmosquitto for acq.exe
need+=(dpkg-dev)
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
kits=()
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

# counted LOG COMMAND...: runs a test script that ends with a line
# "NAME (WIDTH): N passed, M failed", keeps its output in LOG and adds its
# counts; one that ran nothing or failed without saying so counts as a failure.
counted() {
    local log=$1 status
    shift
    set +e
    "$@" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    set -e
    local got_passed= got_failed=
    read -r got_passed got_failed < <(sed -n 's/^.*([a-z0-9]*): \([0-9]*\) passed, \([0-9]*\) failed.*/\1 \2/p' "$log" | tail -1) || true
    if [ -z "$got_passed" ]; then
        failed=$((failed + 1))  # it ran nothing
    else
        passed=$((passed + got_passed))
        failed=$((failed + got_failed))
    fi
    if [ "$status" -ne 0 ] && [ "${got_failed:-0}" -eq 0 ]; then failed=$((failed + 1)); fi
}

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
    $objdump -p "$1" | awk '
        /^Ordinal Base/ { base = $3 }
        /^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
        table && /^[ \t]*$/ { table = 0 }
        table { gsub(/[\[\]]/, " "); print $1 + base, $2 }' | sort -n
}

# True when a DLL exports exactly the expected table.
exports_match() {
    [ "$(exports_of "$1")" = "$expected_exports" ]
}

# True when a DLL (or orphysim.exe) needs no DLL beyond those of Windows
# itself (Winsock for ports on another machine).
stands_alone() {
    local deps
    deps=$($objdump -p "$1" | awk '/DLL Name:/ { print tolower($3) }' | sort -u | tr '\n' ' ')
    echo "   imports: $deps"
    [ "$deps" = "kernel32.dll msvcrt.dll ws2_32.dll " ]
}

# True when acq.exe needs no DLL beyond those of Windows itself: its
# run-times, cpp-httplib, libmosquitto, winpthreads and the rest linked in.
exe_stands_alone() {
    local deps
    deps=$($objdump -p "$1" | awk '/DLL Name:/ { print tolower($3) }' | sort -u | tr '\n' ' ')
    echo "   imports: $deps"
    [ "$deps" = "advapi32.dll bcrypt.dll kernel32.dll msvcrt.dll setupapi.dll ws2_32.dll " ]
}

# True when a DLL is a PE image of the expected machine.
machine_is() {
    local want=$2 magic
    magic=$($objdump -p "$1" | awk '/^Magic/ { print $2 }')
    echo "   PE magic: $magic"
    [ "$magic" = "$want" ]
}

# --- the simulator, native ---------------------------------------------------
echo "== device simulator (out/win32/native)"
cmake -S . -B "$root/out/win32/native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACQDRV_TESTS=OFF >/dev/null
cmake --build "$root/out/win32/native" -j "$jobs" --target orphysim acq
orphysim=$root/out/win32/native/tools/orphysim/orphysim
# the native acq, that acq.exe is compared with
native_acq=$root/out/win32/native/tools/acq/acq

# acq.exe's live view: cpp-httplib's header-only source, at the version and
# with the patches of the Linux package
echo "== cpp-httplib's Debian source (out/third_party)"
httplib_source=$(bash scripts/debian-source.sh cpp-httplib libcpp-httplib-dev)
# and libmosquitto's, for its --publish
mosquitto_source=$(bash scripts/debian-source.sh mosquitto libmosquitto-dev)

# One width: its DLLs, their checks, its test host and its run under Wine.
#   width  out folder  mingw target  toolchain  PE magic (010b: PE32, 020b: PE32+)
for width in "32-bit win32 i686-w64-mingw32 mingw-i686 010b" "x64 win64 x86_64-w64-mingw32 mingw-x86_64 020b"; do
    read -r name dir target toolchain magic <<<"$width"
    out=$root/out/$dir
    objdump=$target-objdump

    echo "== cross-build of the $name DLLs (out/$dir/build)"
    cmake -S . -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain.cmake" -DACQ_HTTPLIB_SOURCE="$httplib_source" -DACQDRV_LIVE=ON \
        -DACQ_MOSQUITTO_SOURCE_DIR="$mosquitto_source" >/dev/null
    cmake --build "$out/build" -j "$jobs" --target acqdrv1 acqdrv2 acq acqdrv_ports orphysim
    dlls=$out/build/build
    check "$name acq.exe has the $name machine type" machine_is "$dlls/acq.exe" "$magic"
    check "$name acq.exe needs only system DLLs" exe_stands_alone "$dlls/acq.exe"
    check "$name orphysim.exe has the $name machine type" machine_is "$dlls/orphysim.exe" "$magic"
    check "$name orphysim.exe needs only system DLLs" stands_alone "$dlls/orphysim.exe"

    for n in 1 2; do
        dll=$dlls/ACQDRV$n.DLL
        echo "== export table of the $name ACQDRV$n.DLL"
        $objdump -p "$dll" | sed -n '/^Name /p;/^Ordinal Base/p;/^\[Ordinal\/Name Pointer\] Table/,/^[[:space:]]*$/p'
        echo "   as ordinal and name:"
        exports_of "$dll" | sed 's/^/   /'
        check "$name ACQDRV$n.DLL has the $name machine type" machine_is "$dll" "$magic"
        check "$name ACQDRV$n.DLL exports the 21 names at their ordinals" exports_match "$dll"
        check "$name ACQDRV$n.DLL needs only system DLLs" stands_alone "$dll"
    done

    echo "== $name test host (out/$dir/host)"
    cmake -S tests/win32 -B "$out/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain.cmake" \
        -DACQDRV_DLL_DIR="$dlls" -DACQDRV_ORPHYSIM="$orphysim" -DACQDRV_WINE_WORK="$out" >/dev/null
    cmake --build "$out/host" -j "$jobs"

    echo "== Wine tests, $name"
    log=$out/wine_host.log
    set +e
    ctest --test-dir "$out/host" --output-on-failure -V 2>&1 | tee "$log"
    ctest_status=${PIPESTATUS[0]}
    set -e
    # each host (the deliverables', the port rules') gives its own counts
    host_passed=$(sed -n 's/.*\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | awk '{ n += $1 } END { if (NR) print n }')
    host_failed=$(sed -n 's/.*\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below.*/\1/p' "$log" | awk '{ n += $1 } END { if (NR) print n }')
    passed=$((passed + ${host_passed:-0}))
    failed=$((failed + ${host_failed:-0}))
    # a host that crashed or ran nothing has no count of its own
    if [ "$ctest_status" -ne 0 ] && [ "${host_failed:-0}" -eq 0 ]; then failed=$((failed + 1)); fi
    if [ -z "$host_passed" ] && [ -z "$host_failed" ]; then failed=$((failed + 1)); fi

    echo "== acq.exe under Wine beside the native acq, $name"
    counted "$out/acq_wine.log" python3 tests/win32/acq_wine.py --acq-exe "$dlls/acq.exe" --acq "$native_acq" \
        --orphysim "$orphysim" --work "$out" --arch "$dir"

    echo "== orphysim.exe and acq.exe demo under Wine, $name"
    # the system's Python: python3-serial is its package
    counted "$out/sim_wine.log" /usr/bin/python3 tests/win32/sim_wine.py --acq-exe "$dlls/acq.exe" \
        --orphysim-exe "$dlls/orphysim.exe" --acq "$native_acq" --orphysim "$orphysim" --work "$out" --arch "$dir"

    echo "== acq.exe's live view under Wine beside the native acq's, $name"
    # the system's Python: python3-selenium drives Debian's chromium
    counted "$out/live_wine.log" /usr/bin/python3 tests/win32/live_wine.py --acq-exe "$dlls/acq.exe" --acq "$native_acq" \
        --orphysim "$orphysim" --work "$out" --arch "$dir"

    echo "== the $name kit (out/acqdrv-*-$dir.zip)"
    rm -f "$out"/build/kit/acqdrv-*-"$dir".zip
    cmake --build "$out/build" -j "$jobs" --target package
    kit_zip=$(ls "$out"/build/kit/acqdrv-*-"$dir".zip)
    cp "$kit_zip" "$root/out/"
    kits+=("out/$(basename "$kit_zip")")
    counted "$out/kit_wine.log" python3 tests/win32/kit_wine.py --zip "$root/out/$(basename "$kit_zip")" \
        --orphysim "$orphysim" --work "$out/kit" --arch "$dir" --toolchain "$root/cmake/$toolchain.cmake" --objdump "$objdump"

    echo "== acq.exe --publish under Wine beside the native acq, $name"
    counted "$out/mqtt_wine.log" python3 tests/win32/mqtt_wine.py --acq-exe "$dlls/acq.exe" --acq "$native_acq" \
        --orphysim "$orphysim" --work "$out" --arch "$dir"

    echo "== acq.exe dashboard under Wine beside the native acq's, $name"
    # the system's Python: python3-selenium drives Debian's chromium
    counted "$out/dashboard_wine.log" /usr/bin/python3 tests/win32/dashboard_wine.py --acq-exe "$dlls/acq.exe" \
        --acq "$native_acq" --orphysim "$orphysim" --work "$out" --arch "$dir"
done

echo "windows: the kits, one ZIP per width: ${kits[*]}"

echo "windows: $(($(date +%s) - started)) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
