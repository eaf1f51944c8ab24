#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in out/fuzz and runs each for a bounded time,
# starting from its committed seed corpus; prints the executions each reached.
# ACQDRV_FUZZ_SECONDS sets the time per target (default 20, five targets).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
acqdrv_need_packages "${ACQDRV_BUILD_PACKAGES[@]}" clang libclang-rt-14-dev
jobs=$(nproc)
seconds="${ACQDRV_FUZZ_SECONDS:-20}"
targets=(fuzz_text_to_int fuzz_text_to_real fuzz_keep_numeric fuzz_reply_line fuzz_telnet_codec)

cmake -S . -B out/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DACQDRV_TOOLS=OFF -DACQDRV_FUZZ=ON \
    -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all" >/dev/null
cmake --build out/fuzz -j "$jobs" --target "${targets[@]}"

summary=()
for target in "${targets[@]}"; do
    # new inputs go to the first directory; the committed seeds stay as they are
    work="out/fuzz/corpus/$target"
    mkdir -p "$work" out/fuzz/artifacts
    log="out/fuzz/$target.log"
    echo "== $target for ${seconds} s"
    if ! "out/fuzz/tests/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="out/fuzz/artifacts/$target-" \
            "$work" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "acqdrv: $target found a failing input (kept in out/fuzz/artifacts)" >&2
        exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    summary+=("$(printf '%-20s %12s executions in %s s' "$target" "$runs" "$seconds")")
done
echo "== fuzzing: executions reached"
printf '%s\n' "${summary[@]}"
