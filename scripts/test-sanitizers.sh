#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# out/asan and runs the whole test suite there (the deliverables loaded by the
# end-to-end tests are instrumented too); then builds with ThreadSanitizer in
# out/tsan and runs the concurrency tests. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
acqdrv_need_packages "${ACQDRV_BUILD_PACKAGES[@]}"
jobs=$(nproc)

# A report stops the process at once; a host process forked by the
# end-to-end tests then ends with a failure status, which fails its test.
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The leak check at exit walks each thread's dynamic TLS; in acq, which
# dlopens a deliverable with thread-local variables beside the TLS of
# OpenSSL and the rest, this toolchain's LeakSanitizer reads an entry that is
# no block ("DTLS 6 at 0x995-...") and its tracer crashes ("Tracer caught
# signal 11"), whether the deliverable is unloaded first or not. TLS is left
# out of the roots instead; what the system's libraries keep there only is in
# tests/lsan.supp.
export LSAN_OPTIONS="use_tls=0:suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer (out/asan)"
cmake -S . -B out/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACQDRV_TOOLS=ON -DACQDRV_TESTS=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" >/dev/null
cmake --build out/asan -j "$jobs"
# The Python suite and the install test load an instrumented deliverable into
# programs that are not instrumented (the system's python, example programs
# built against the installed library): the sanitizer's runtime would have to
# come first in those processes, so they cannot run here and are left to the
# plain build.
# acq_cli_Sync counts acq's syncs under strace, and LeakSanitizer cannot run
# in a traced process; acq_cli_WallClockMoved preloads libfaketime, which the
# sanitizer's runtime would have to precede. Both are left to the plain build.
skipped='^(python_module|acq_install|acq_cli_Sync|acq_cli_WallClockMoved)$'
# acq finds a deliverable by its bare file name through its own run path; the
# sanitizer's dlopen wrapper makes that lookup use the runtime's search path
# instead, so the built libraries are named on the library path here.
LD_LIBRARY_PATH="$PWD/out/asan/build${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    ctest --test-dir out/asan --output-on-failure -j "$jobs" -E "$skipped"

echo "== ThreadSanitizer (out/tsan)"
cmake -S . -B out/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACQDRV_TOOLS=ON -DACQDRV_TESTS=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" >/dev/null
cmake --build out/tsan -j "$jobs" --target test_reliability_fake test_reliability_pty orphysim acqdrv1 acqdrv2
# threads calling the exported functions, on the fake platform and through a
# real deliverable against the simulator
ctest --test-dir out/tsan --output-on-failure -j "$jobs" -R '^reliability\.Concurrency\.'
echo "acqdrv: sanitizer runs passed"
