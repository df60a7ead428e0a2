#!/usr/bin/env bash
# Sanitizer builds and their tests.
#
#   bash scripts/check.sh asan [LABELS]   AddressSanitizer + UndefinedBehaviorSanitizer;
#                                         LABELS defaults to unit|gui|e2e (every test)
#   bash scripts/check.sh tsan [LABELS]   ThreadSanitizer: the unit tests of the serial
#                                         engine, acquisition, the poll worker and the
#                                         data-log writer, kinetra-logger's end-to-end
#                                         tests (its port threads), then the tests of LABELS
#                                         (default e2e|mqtt, the end-to-end tests, and the
#                                         MQTT publisher and kinetra-logger publishing
#                                         against mosquitto)
#
# Each builds in build-<mode>. Any sanitizer report fails the run, also one from a
# child process (kinetra-sim): every report is written under build-<mode>/reports/.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
labels=${2:-}
case "$mode" in
asan | tsan) ;;
*)
    echo "usage: scripts/check.sh asan|tsan [LABELS]" >&2
    exit 2
    ;;
esac

bash scripts/setup.sh
build=${KINETRA_CHECK_BUILD:-build-$mode}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKINETRA_SANITIZE="$mode" -DKINETRA_BENCH=OFF >/dev/null
# The test programs of the chosen labels, so a run builds only what it runs.
tsan_units=(unit_serial unit_acquisition unit_settings unit_record unit_logger e2e_logger)
if [ "$mode" = asan ]; then
    labels=${labels:-unit|gui|e2e|mqtt}
else
    labels=${labels:-e2e|mqtt}
fi
targets=(kinetra-sim kinetra-logger)
[ "$mode" = tsan ] && targets+=("${tsan_units[@]}")
for d in tests/unit/*/; do [[ unit =~ ^($labels)$ ]] && targets+=("unit_$(basename "$d")"); done
for f in tests/gui/*_test.cpp; do [[ gui =~ ^($labels)$ ]] && targets+=("gui_$(basename "$f" .cpp)"); done
for f in tests/e2e/*_test.cpp; do [[ e2e =~ ^($labels)$ ]] && targets+=("e2e_$(basename "$f" .cpp)"); done
[[ mqtt =~ ^($labels)$ ]] && targets+=(mqtt_broker mqtt_logger)
[[ e2e =~ ^($labels)$ ]] && targets+=(e2e_logger)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

reports=$PWD/$build/reports
rm -rf "$reports"
mkdir -p "$reports"
supp=$PWD/scripts/sanitizers
export QT_QPA_PLATFORM=offscreen
if [ "$mode" = asan ]; then
    export ASAN_OPTIONS=log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1
    export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0
    export UBSAN_OPTIONS=log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1
else
    # die_after_fork=0: the end-to-end tests start kinetra-sim with QProcess, whose
    # child of a threaded process runs on until it executes the simulator; the
    # runtime refuses that by default, though nothing races there.
    export TSAN_OPTIONS=log_path=$reports/tsan:halt_on_error=0:second_deadlock_stack=1:die_after_fork=0:suppressions=$supp/tsan.supp
fi

status=0
if [ "$mode" = asan ]; then
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 1500 -L "$labels" || status=$?
else
    # The unit tests whose code runs on more than one thread: the serial engine and
    # its monitor thread, acquisition, the poll worker, the data-log writer; and the
    # logger, whose port threads hand blocks to its main loop and readings to its
    # sink threads.
    for t in "${tsan_units[@]}"; do
        "$build/tests/$t" --gtest_brief=1 || status=$?
    done
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 1500 -L "$labels" || status=$?
fi

if [ -n "$(ls -A "$reports")" ]; then
    for f in "$reports"/*; do
        echo "=== $f"
        head -n 80 "$f"
    done
    echo "check: $mode found $(ls "$reports" | wc -l) report(s)" >&2
    exit 1
fi
exit "$status"
