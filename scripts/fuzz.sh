#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for SECONDS (default 60; the spool's,
# journal's, payloads' and logger configuration's targets half of it), one after
# the other. Any finding stops the run and fails it; the input that caused it is
# kept under <build>/findings/<target>/. The corpus grows in <build>/corpus/ and is
# seeded each run by fuzz_seeds. Prints the executions per second of each target.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${KINETRA_FUZZ_BUILD:-build-fuzz}
targets=(rx decoders config texts chart spool journal payload logger_config)
# These get half of SECONDS: the files they write cost time, and CI's minutes are few.
half=(spool journal payload logger_config)

bash scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DKINETRA_FUZZ=ON -DKINETRA_GUI=OFF -DKINETRA_TESTS=OFF -DKINETRA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_seeds "${targets[@]/#/fuzz_}"

if command -v llvm-symbolizer-14 >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-14)
fi
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/sanitizers/lsan.supp:print_suppressions=0

rm -rf "$build/seeds"
"$build/tests/fuzz/fuzz_seeds" "$build/seeds"

summary=()
for t in "${targets[@]}"; do
    corpus=$build/corpus/$t
    findings=$build/findings/$t
    log=$build/fuzz-$t.log
    mkdir -p "$corpus" "$findings"
    max_len=4096
    [ "$t" = rx ] && max_len=16384 # room for blocks that reach the end of the receive buffer
    t_seconds=$seconds
    [[ " ${half[*]} " == *" $t "* ]] && t_seconds=$(( (seconds + 1) / 2 ))
    echo "fuzz: $t for ${t_seconds}s"
    status=0
    "$build/tests/fuzz/fuzz_$t" -max_total_time="$t_seconds" -max_len="$max_len" -print_final_stats=1 \
        -artifact_prefix="$findings/" "$corpus" "$build/seeds/$t" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$findings")" ]; then
        tail -n 60 "$log"
        echo "fuzz: $t FAILED (status $status); inputs in $findings" >&2
        exit 1
    fi
    summary+=("$t: ${runs:-0} runs in ${t_seconds}s, $(( ${runs:-0} / t_seconds )) exec/s")
done
printf 'fuzz: %s\n' "${summary[@]}"
