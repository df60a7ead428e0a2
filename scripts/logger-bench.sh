#!/usr/bin/env bash
# The logger's benchmark: 8 ports each streaming a TX610D at the line's limit (230400
# baud, frames back to back) and one bus of 8 polled TX610C at 115200 baud, all
# simulated, for DURATION seconds (default 600), with one streaming port unplugged
# for 5 s half-way. It prints:
#   - per sensor: frames sent, rows recorded, frames lost between rows, rows that match
#     no frame (every frame the simulators sent is checked against the CSV rows);
#   - the logger's CPU use in % of one core, and its resident memory over the run;
#   - the bus's polls a second against the line's capacity for those requests and
#     answers at that baud rate, with the 1.75 ms of quiet its slaves need (each one
#     ignores a request that comes sooner after the last byte on the line), and the
#     bus's timeouts and ignored requests.
#
# --mqtt: the logger also publishes everything (JSON, batch_ms 100) to a mosquitto of
# the benchmark's own on 127.0.0.1, and a subscriber (mosquitto_sub, kept session)
# records what arrives: every sensor's data messages are checked by seq and frame by
# frame against the simulators' logs, with the delay to the subscriber.
# --outage S: the broker is stopped a third of the way in for S seconds (then how much
# faster the spool drained than it filled). --kill: the logger is killed with SIGKILL
# two thirds of the way in and started again at once, as systemd would.
# --no-bus, --no-unplug: leave the bus or the unplug out.
# --plant: the plant's goal run, the same as --mqtt --no-bus --no-unplug --outage 60 --kill.
#
#   bash scripts/logger-bench.sh [--mqtt] [--outage S] [--kill] [--no-bus] [--no-unplug] [--plant] [DURATION]
set -euo pipefail
cd "$(dirname "$0")/.."
mqtt=0 bus=1 unplug=1 outage=0 killrun=0 duration=600
while [ $# -gt 0 ]; do
    case $1 in
    --mqtt) mqtt=1 ;;
    --outage) outage=$2 && shift ;;
    --kill) killrun=1 ;;
    --no-bus) bus=0 ;;
    --no-unplug) unplug=0 ;;
    --plant) mqtt=1 bus=0 unplug=0 outage=60 killrun=1 ;;
    [0-9]*) duration=$1 ;;
    *) sed -n '/^#   bash/s/^#   //p' "$0" >&2 && exit 2 ;;
    esac
    shift
done
if [ "$outage" != 0 ] && [ $mqtt = 0 ]; then
    echo "--outage needs --mqtt" >&2
    exit 2
fi
bash scripts/setup.sh
build=${KINETRA_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKINETRA_GUI=OFF -DKINETRA_TESTS=OFF >/dev/null
cmake --build "$build" --target kinetra-logger kinetra-sim kinetra-logger-check kinetra-mqtt-check \
    -j"$(nproc)" >/dev/null
sim=$build/simulator/kinetra-sim
logger=$build/logger/kinetra-logger
check=$build/bench/kinetra-logger-check
mqttcheck=$build/bench/kinetra-mqtt-check

work=$(mktemp -d /tmp/kinetra-logger-bench-XXXXXX)
declare -A simpid
pids=() brokerpid= subpid= lpid=
cleanup() {
    for pid in "${pids[@]}" "${simpid[@]}" $lpid $subpid $brokerpid; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
now_ms() { date +%s%3N; }

start_stream() { # N
    "$sim" --protocol 68 --model D --mode auto --rate 1000 --baud 230400 --seed "$((10 + $1))" \
        --link "$work/s$1" --log "$work/s$1.$2.log" </dev/null >/dev/null &
    simpid[s$1]=$!
}
for n in 1 2 3 4 5 6 7 8; do start_stream "$n" a; done
if [ $bus = 1 ]; then
    "$sim" --protocol modbus --baud 115200 --bus 1:C,2:C,3:C,4:C,5:C,6:C,7:C,8:C --min-quiet-ms 1.75 --link "$work/bus" \
        --log "$work/bus.log" </dev/null >/dev/null &
    simpid[bus]=$!
fi
for _ in $(seq 100); do [ -e "$work/s8" ] && { [ $bus = 0 ] || [ -e "$work/bus" ]; } && break; sleep 0.1; done

# The broker keeps its sessions on disk, so the subscriber's kept session and what is
# queued for it outlive the outage.
port=18930
start_broker() {
    /usr/sbin/mosquitto -c "$work/mosquitto.conf" >/dev/null 2>>"$work/mosquitto.log" &
    brokerpid=$!
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
}
if [ $mqtt = 1 ]; then
    while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
    mkdir -p "$work/broker"
    printf 'user %s\nlistener %s 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\nmax_queued_messages 0\n' \
        "$(id -un)" "$port" "$work/broker" >"$work/mosquitto.conf"
    start_broker
    mosquitto_sub -h 127.0.0.1 -p "$port" -c -i kinetra-bench-subscriber -q 1 -t 'kinetra/bench/#' \
        -F '%U %t %p' >"$work/subscriber.txt" 2>"$work/subscriber.err" &
    subpid=$!
fi

{
    printf '[logger]\nname = "bench"\ndata_dir = "%s/data"\nstatus_interval_s = 60\n' "$work"
    for n in 1 2 3 4 5 6 7 8; do
        printf '\n[[port]]\npath = "%s/s%d"\nbaud = 230400\nprotocol = "68"\n' "$work" "$n"
        printf '  [[port.sensor]]\n  name = "stream-%d"\n  model = "TX610D"\n  address = 0\n  mode = "stream"\n' "$n"
    done
    if [ $bus = 1 ]; then
        printf '\n[[port]]\npath = "%s/bus"\nbaud = 115200\nprotocol = "modbus03"\n' "$work"
        for a in 1 2 3 4 5 6 7 8; do
            # asks more than the line carries: the bus runs at the line's limit
            printf '  [[port.sensor]]\n  name = "bus-%d"\n  model = "TX610C"\n  address = %d\n  mode = "poll"\n  period_ms = 10\n' "$a" "$a"
        done
    fi
    if [ $mqtt = 1 ]; then
        printf '\n[mqtt]\nurl = "mqtt://127.0.0.1:%s"\npayload = "json"\nbatch_ms = 100\n' "$port"
    fi
} >"$work/logger.toml"
"$logger" --check --config "$work/logger.toml" >"$work/check.txt"
capacity=$(sed -n 's/.*carries at most \([0-9.]*\) polls\/s.*/\1/p' "$work/check.txt")

start_logger() {
    "$logger" --config "$work/logger.toml" 2>>"$work/status.txt" &
    lpid=$!
}
start_logger
hz=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$lpid/stat"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$lpid/status"; }
sleep 10 # settle: ports opened, probes done, first rows written
t0=$(date +%s.%N)
c0=$(ticks) cpu_before=0
rss_first=$(rss) rss_max=$rss_first rss_samples=()
bus_rx0=0
[ $bus = 1 ] && bus_rx0=$(grep -c ' RX ' "$work/bus.log" || true)
unplugged=0 outage_from= outage_to= kill_at= kill_back=
for ((i = 10; i <= duration; i += 10)); do
    sleep 10
    r=$(rss)
    rss_samples+=("$r")
    [ "$r" -gt "$rss_max" ] && rss_max=$r
    if [ $unplug = 1 ] && [ $unplugged = 0 ] && [ "$i" -ge $((duration / 2)) ]; then
        # unplug stream-1 for 5 s, then plug it back (a new simulator on the same path)
        kill "${simpid[s1]}"
        wait "${simpid[s1]}" 2>/dev/null || true
        sleep 5
        start_stream 1 b
        unplugged=1
    fi
    if [ "$outage" != 0 ] && [ -z "$outage_from" ] && [ "$i" -ge $((duration / 3)) ]; then
        outage_from=$(now_ms)
        kill -TERM "$brokerpid"
        wait "$brokerpid" 2>/dev/null || true
    fi
    if [ -n "$outage_from" ] && [ -z "$outage_to" ] && [ $(($(now_ms) - outage_from)) -ge $((outage * 1000 - 5000)) ]; then
        sleep "$(echo "($outage_from + $outage * 1000 - $(now_ms)) / 1000" | bc -l | sed 's/^-.*/0/')"
        start_broker
        outage_to=$(now_ms)
    fi
    if [ $killrun = 1 ] && [ -z "$kill_at" ] && [ "$i" -ge $((duration * 2 / 3)) ]; then
        # SIGKILL, and a new logger at once, as the service's Restart= would start one
        cpu_before=$(($(ticks) - c0)) c0=0
        kill_at=$(now_ms)
        kill -KILL "$lpid"
        wait "$lpid" 2>/dev/null || true
        start_logger
        kill_back=$(now_ms)
    fi
done
t1=$(date +%s.%N)
c1=$(($(ticks) + cpu_before - c0))
bus_rx1=0
[ $bus = 1 ] && bus_rx1=$(grep -c ' RX ' "$work/bus.log" || true)
rss_last=$(rss)
kill -TERM "$lpid"
wait "$lpid" || true
if [ $mqtt = 1 ]; then
    sleep 2 # the last messages reach the subscriber
    kill "$subpid" "$brokerpid" 2>/dev/null || true
fi
for k in "${!simpid[@]}"; do kill "${simpid[$k]}" 2>/dev/null || true; done
wait 2>/dev/null || true

elapsed=$(echo "$t1 - $t0" | bc -l)
cpu=$(echo "$c1 / $hz / $elapsed * 100" | bc -l)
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
s1logs=("$work/s1.a.log")
[ -e "$work/s1.b.log" ] && s1logs+=("$work/s1.b.log")
row stream-1 68 TX610D 0 "${s1logs[@]}"
for n in 2 3 4 5 6 7 8; do row "stream-$n" 68 TX610D 0 "$work/s$n.a.log"; done
if [ $bus = 1 ]; then
    for a in 1 2 3 4 5 6 7 8; do row "bus-$a" modbus TX610C "$a" "$work/bus.log"; done
fi
echo "| all | $total_sent | $total_rows | $((total_sent - total_rows)) | $total_lost | $total_unmatched |"
echo
printf 'logger CPU: %.2f %% of one core\n' "$cpu"
printf 'resident memory: %d KiB after start-up, %d KiB at the end, %d KiB at most (samples every 10 s: %s)\n' \
    "$rss_first" "$rss_last" "$rss_max" "${rss_samples[*]}"
if [ $bus = 1 ]; then
    printf 'bus: %.1f polls/s of a capacity of %s polls/s: %.1f %% of the line\n' "$polls" "$capacity" \
        "$(echo "$polls / $capacity * 100" | bc -l)"
    bus_timeouts=$(sed -n 's/^<6>bus-[0-9]*: .*, timeouts \([0-9]*\),.*/\1/p' "$work/status.txt" | paste -sd+ | bc)
    printf 'bus: %s timeouts; %s requests ignored by the slaves (too soon after the last byte)\n' \
        "${bus_timeouts:-0}" "$(grep -c ' IGNORE ' "$work/bus.log" || true)"
fi
echo "status lines: $(grep -c '' "$work/status.txt"), of them warnings or errors: $(grep -c '^<[34]>' "$work/status.txt" || true)"
if [ $mqtt = 1 ]; then
    echo "mqtt: $(grep '^<[0-9]>mqtt: stopped' "$work/status.txt" | tail -n 1 | cut -c4-)"
    echo
    echo "At the subscriber (data messages, checked by seq and frame by frame against the simulators' logs):"
    echo
    sensors=("stream-1=68:TX610D:0:$(IFS=:; echo "${s1logs[*]}")")
    for n in 2 3 4 5 6 7 8; do sensors+=("stream-$n=68:TX610D:0:$work/s$n.a.log"); done
    if [ $bus = 1 ]; then
        for a in 1 2 3 4 5 6 7 8; do sensors+=("bus-$a=modbus:TX610C:$a:$work/bus.log"); done
    fi
    windows=()
    [ -n "$outage_to" ] && windows+=(--outage "$outage_from" "$outage_to")
    [ -n "$kill_back" ] && windows+=(--kill "$kill_at" "$kill_back")
    echo "${windows[*]}" >"$work/faults.txt"
    "$mqttcheck" "$work/subscriber.txt" "${windows[@]}" "${sensors[@]}"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
