#!/usr/bin/env bash
# The logger's benchmark: 8 ports each streaming a TX610D at the line's limit (230400
# baud, frames back to back) and one bus of 8 polled TX610C at 115200 baud, all
# simulated, for DURATION seconds (default 600), with one streaming port unplugged
# for 5 s half-way. It prints:
#   - per sensor: frames sent, rows recorded, frames lost between rows, rows that match
#     no frame (every frame the simulators sent is checked against the CSV rows);
#   - the logger's CPU use in % of one core, and its resident memory over the run;
#   - the bus's polls a second against the line's capacity for those requests and
#     answers at that baud rate.
#
# With --mqtt the logger also publishes everything (JSON, batch_ms 100) to a mosquitto
# of the benchmark's own on 127.0.0.1, and the broker's acknowledgements and the
# spool's counts are shown with the rest.
#
#   bash scripts/logger-bench.sh [--mqtt] [DURATION]
set -euo pipefail
cd "$(dirname "$0")/.."
mqtt=0 brokerpid=
if [ "${1:-}" = --mqtt ]; then
    mqtt=1
    shift
fi
duration=${1:-600}
bash scripts/setup.sh
build=${KINETRA_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKINETRA_GUI=OFF -DKINETRA_TESTS=OFF >/dev/null
cmake --build "$build" --target kinetra-logger kinetra-sim kinetra-logger-check -j"$(nproc)" >/dev/null
sim=$build/simulator/kinetra-sim
logger=$build/logger/kinetra-logger
check=$build/bench/kinetra-logger-check

work=$(mktemp -d /tmp/kinetra-logger-bench-XXXXXX)
declare -A simpid
pids=()
cleanup() {
    for pid in "${pids[@]}" "${simpid[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

start_stream() { # N
    "$sim" --protocol 68 --model D --mode auto --rate 1000 --baud 230400 --seed "$((10 + $1))" \
        --link "$work/s$1" --log "$work/s$1.$2.log" </dev/null >/dev/null &
    simpid[s$1]=$!
}
for n in 1 2 3 4 5 6 7 8; do start_stream "$n" a; done
"$sim" --protocol modbus --baud 115200 --bus 1:C,2:C,3:C,4:C,5:C,6:C,7:C,8:C --link "$work/bus" \
    --log "$work/bus.log" </dev/null >/dev/null &
simpid[bus]=$!
for _ in $(seq 100); do [ -e "$work/bus" ] && [ -e "$work/s8" ] && break; sleep 0.1; done

{
    printf '[logger]\nname = "bench"\ndata_dir = "%s/data"\nstatus_interval_s = 60\n' "$work"
    for n in 1 2 3 4 5 6 7 8; do
        printf '\n[[port]]\npath = "%s/s%d"\nbaud = 230400\nprotocol = "68"\n' "$work" "$n"
        printf '  [[port.sensor]]\n  name = "stream-%d"\n  model = "TX610D"\n  address = 0\n  mode = "stream"\n' "$n"
    done
    printf '\n[[port]]\npath = "%s/bus"\nbaud = 115200\nprotocol = "modbus03"\n' "$work"
    for a in 1 2 3 4 5 6 7 8; do
        # asks more than the line carries: the bus runs at the line's limit
        printf '  [[port.sensor]]\n  name = "bus-%d"\n  model = "TX610C"\n  address = %d\n  mode = "poll"\n  period_ms = 10\n' "$a" "$a"
    done
    if [ $mqtt = 1 ]; then
        port=18930
        while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
        printf 'user %s\nlistener %s 127.0.0.1\nallow_anonymous true\n' "$(id -un)" "$port" >"$work/mosquitto.conf"
        /usr/sbin/mosquitto -c "$work/mosquitto.conf" >/dev/null 2>"$work/mosquitto.log" &
        brokerpid=$!
        pids+=("$brokerpid")
        for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
        printf '\n[mqtt]\nurl = "mqtt://127.0.0.1:%s"\npayload = "json"\nbatch_ms = 100\n' "$port"
    fi
} >"$work/logger.toml"
"$logger" --check --config "$work/logger.toml" >"$work/check.txt"
capacity=$(sed -n 's/.*carries at most \([0-9.]*\) polls\/s.*/\1/p' "$work/check.txt")

"$logger" --config "$work/logger.toml" 2>"$work/status.txt" &
lpid=$!
pids+=("$lpid")
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$lpid/stat"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$lpid/status"; }
sleep 10 # settle: ports opened, probes done, first rows written
t0=$(date +%s.%N)
c0=$(ticks)
rss_first=$(rss) rss_max=$rss_first rss_samples=()
bus_rx0=$(grep -c ' RX ' "$work/bus.log" || true)
unplugged=0
for ((i = 10; i <= duration; i += 10)); do
    sleep 10
    r=$(rss)
    rss_samples+=("$r")
    [ "$r" -gt "$rss_max" ] && rss_max=$r
    if [ $unplugged = 0 ] && [ "$i" -ge $((duration / 2)) ]; then
        # unplug stream-1 for 5 s, then plug it back (a new simulator on the same path)
        kill "${simpid[s1]}"
        wait "${simpid[s1]}" 2>/dev/null || true
        sleep 5
        start_stream 1 b
        unplugged=1
    fi
done
t1=$(date +%s.%N)
c1=$(ticks)
bus_rx1=$(grep -c ' RX ' "$work/bus.log" || true)
rss_last=$(rss)
kill -TERM "$lpid"
wait "$lpid" || true
if [ $mqtt = 1 ]; then
    kill "$brokerpid" 2>/dev/null || true
fi
for k in "${!simpid[@]}"; do kill "${simpid[$k]}" 2>/dev/null || true; done
wait 2>/dev/null || true

elapsed=$(echo "$t1 - $t0" | bc -l)
cpu=$(echo "($c1 - $c0) / $hz / $elapsed * 100" | bc -l)
polls=$(echo "($bus_rx1 - $bus_rx0) / $elapsed" | bc -l)
echo "run: $(printf %.0f "$elapsed") s measured (after 10 s of start-up), data in $work"
echo
echo "| sensor | frames sent | rows | sent - rows | lost between rows | unmatched rows |"
echo "|---|---|---|---|---|---|"
total_sent=0 total_rows=0 total_lost=0 total_unmatched=0
row() { # name protocol model address logs...
    local name=$1 protocol=$2 model=$3 address=$4
    shift 4
    local csvs=("$work/data/$name"/*.csv)
    local r_sent r_rows r_lost r_unmatched
    eval "$("$check" "$protocol" "$model" "$address" <(cat "$@") "${csvs[@]}" | tr ' ' '\n' | sed 's/^/r_/')"
    echo "| $name | $r_sent | $r_rows | $((r_sent - r_rows)) | $r_lost | $r_unmatched |"
    total_sent=$((total_sent + r_sent)) total_rows=$((total_rows + r_rows))
    total_lost=$((total_lost + r_lost)) total_unmatched=$((total_unmatched + r_unmatched))
}
row stream-1 68 TX610D 0 "$work/s1.a.log" "$work/s1.b.log"
for n in 2 3 4 5 6 7 8; do row "stream-$n" 68 TX610D 0 "$work/s$n.a.log"; done
for a in 1 2 3 4 5 6 7 8; do row "bus-$a" modbus TX610C "$a" "$work/bus.log"; done
echo "| all | $total_sent | $total_rows | $((total_sent - total_rows)) | $total_lost | $total_unmatched |"
echo
printf 'logger CPU: %.2f %% of one core\n' "$cpu"
printf 'resident memory: %d KiB after start-up, %d KiB at the end, %d KiB at most (samples every 10 s: %s)\n' \
    "$rss_first" "$rss_last" "$rss_max" "${rss_samples[*]}"
printf 'bus: %.1f polls/s of a capacity of %s polls/s: %.1f %% of the line\n' "$polls" "$capacity" \
    "$(echo "$polls / $capacity * 100" | bc -l)"
echo "status lines: $(grep -c '' "$work/status.txt"), of them warnings or errors: $(grep -c '^<[34]>' "$work/status.txt" || true)"
if [ $mqtt = 1 ]; then
    echo "mqtt: $(grep '^<[0-9]>mqtt: stopped' "$work/status.txt" | tail -n 1 | cut -c4-)"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
