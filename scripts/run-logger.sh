#!/usr/bin/env bash
# The logger without hardware: builds kinetra-logger and kinetra-sim, starts a bus of
# three simulated sensors on one pseudo-terminal (Modbus addresses 1, 2 and 7:
# TX610C, TX610D, TX610A) and a fourth sensor streaming on a terminal of its own,
# and runs kinetra-logger on an example configuration. Its status lines show on the
# terminal; every few seconds the sensors' CSV files grow (their sizes are shown).
# Ctrl-C ends it all; the data stay in the folder named at the start.
#
#   bash scripts/run-logger.sh [--mqtt] [SECONDS]
#
# SECONDS: run that long instead of until Ctrl-C. --mqtt: the logger also publishes to
# a mosquitto of the demo's own on 127.0.0.1 (a free port from 18830 on); the
# statuses and one sensor's summaries are shown as mosquitto_sub receives them, and
# the command that shows everything is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
mqtt=0
if [ "${1:-}" = --mqtt ]; then
    mqtt=1
    shift
fi
# Only what the logger needs: no Qt, X or fonts on a headless machine.
bash scripts/setup.sh --logger
build=${KINETRA_BUILD:-build-logger}
jobs=${KINETRA_JOBS:-$(nproc)}
echo "run-logger: building kinetra-logger and kinetra-sim in $build (without the window)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKINETRA_GUI=OFF -DKINETRA_BENCH=OFF >/dev/null
cmake --build "$build" --target kinetra-logger kinetra-sim -j"$jobs"
sim=$build/simulator/kinetra-sim
logger=$build/logger/kinetra-logger

work=$(mktemp -d /tmp/kinetra-logger-demo-XXXXXX)
pids=()
cleanup() {
    # the last started first: the logger ends while its sensors and its broker still run
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    echo "data: $work/data"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

"$sim" --protocol modbus --baud 115200 --bus 1:C,2:D,7:A --link "$work/bus" </dev/null >/dev/null &
pids+=($!)
"$sim" --protocol 68 --model D --mode auto --rate 200 --baud 230400 --link "$work/stream" </dev/null >/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/bus" ] && [ -e "$work/stream" ] && break; sleep 0.1; done

cat >"$work/logger.toml" <<TOML
[logger]
name = "demo"
data_dir = "$work/data"
status_interval_s = 10

[[port]]
path = "$work/bus"
baud = 115200
protocol = "modbus03"
  [[port.sensor]]
  name = "pump-1-de"
  model = "TX610C"
  address = 1
  mode = "poll"
  period_ms = 50
  [[port.sensor]]
  name = "pump-1-nde"
  model = "TX610D"
  address = 2
  mode = "poll"
  period_ms = 100
  [[port.sensor]]
  name = "motor-1"
  model = "TX610A"
  address = 7
  mode = "poll"
  period_ms = 200

[[port]]
path = "$work/stream"
baud = 230400
protocol = "68"
  [[port.sensor]]
  name = "fan-1"
  model = "TX610D"
  address = 0
  mode = "stream"
TOML

if [ $mqtt = 1 ]; then
    port=18830
    while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
    printf 'user %s\nlistener %s 127.0.0.1\nallow_anonymous true\n' "$(id -un)" "$port" >"$work/mosquitto.conf"
    /usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
    pids+=($!)
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
    cat >>"$work/logger.toml" <<TOML

[mqtt]
url = "mqtt://127.0.0.1:$port"
topic_prefix = "kinetra"
payload = "json"
batch_ms = 100
summary_s = 1
TOML
    mosquitto_sub -h 127.0.0.1 -p "$port" -q 1 -v -t kinetra/demo/status -t 'kinetra/demo/+/status' \
        -t kinetra/demo/fan-1/summary &
    pids+=($!)
    echo "== mosquitto on 127.0.0.1:$port; everything the logger publishes:"
    echo "   mosquitto_sub -h 127.0.0.1 -p $port -q 1 -v -t 'kinetra/#'"
fi

echo "== kinetra-logger --check --config $work/logger.toml"
"$logger" --check --config "$work/logger.toml"
echo "== kinetra-logger --config $work/logger.toml (Ctrl-C ends it)"
"$logger" --config "$work/logger.toml" &
pids+=($!)
end=$((SECONDS + ${1:-1000000000}))
while [ $SECONDS -lt $end ]; do
    sleep 5
    sizes=$(cd "$work/data" && find . -name '*.csv' -printf '%h %s bytes, ' | sed 's|\./||g; s/, $//')
    echo "== CSV files: $sizes"
done
