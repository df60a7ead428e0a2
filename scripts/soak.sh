#!/usr/bin/env bash
# Soak benchmark: the whole program (kinetra, benchmark build) under Xvfb against
# kinetra-sim, case by case, printing one Markdown table on standard output.
#
#   bash scripts/soak.sh [--minutes M] [--cases LIST] > table.md
#
# --minutes M   length of each case's measured run (default 1; fractions allowed)
# --cases LIST  comma-separated subset of: A1000,D,C9600,C9600-held,silent,noport,A1000-a11y,D-a11y
#
# Each case gets its own program folder (bin/kinetra, config/Config.ini matched to
# the simulator, a data folder) under $KINETRA_SOAK_DIR (default /tmp/kinetra-soak).
# The program is built with -DKINETRA_SOAK_PROBE=ON: it then starts and stops
# recording on SIGUSR1 (pressing its Start/Stop button) and prints its counters and
# timer lateness on SIGUSR2; nothing else differs from the shipped program.
# Streaming cases record from the start, stop and start again half way, and stop at
# the end; kinetra-soak-check then compares every CSV row with the simulator's log.
# CPU comes from /proc/<pid>/task/*/stat, sampled every second, and is given in
# percent of one core over the measured run; threads are told apart by name.
# The -a11y cases run with an accessibility bus (at-spi-bus-launcher on a private
# session bus) and QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1, as on a GNOME desktop. The
# -held case holds the window's thread up for 250 ms after every tenth request
# (KINETRA_SOAK_HOLD_MS, read by the probe only); its answers lost are the frames
# sent less the data frames decoded.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=1
cases=A1000,D,C9600,C9600-held,silent,noport,A1000-a11y,D-a11y
while [ $# -gt 0 ]; do
    case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --cases) cases=$2; shift 2 ;;
    *) echo "usage: $0 [--minutes M] [--cases LIST]" >&2; exit 2 ;;
    esac
done

build=${KINETRA_SOAK_BUILD:-build-soak}
# KINETRA_SOAK_PREBUILT=1 uses the build as it is: for cases run side by side, each
# by a run of its own, after one run (or a build) has made it.
if [ -z "${KINETRA_SOAK_PREBUILT:-}" ]; then
    bash scripts/setup.sh >&2
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKINETRA_SOAK_PROBE=ON -DKINETRA_TESTS=OFF >&2
    cmake --build "$build" --target kinetra kinetra-sim kinetra-soak-check -j"${KINETRA_JOBS:-$(nproc)}" >&2
fi
kinetra=$PWD/$build/bin/kinetra
sim=$PWD/$build/simulator/kinetra-sim
check=$PWD/$build/bench/kinetra-soak-check
root=${KINETRA_SOAK_DIR:-/tmp/kinetra-soak}
rm -rf "$root"
mkdir -p "$root"
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 0.5 }')
ticks=$(getconf CLK_TCK)

pids=() groups=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for g in "${groups[@]}"; do kill -- -"$g" 2>/dev/null || true; done
}
trap cleanup EXIT

# One X server for all cases.
exec 5>"$root/display"
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp >"$root/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$root/display" ] && break; sleep 0.1; done
display=:$(head -n1 "$root/display")

a11y_env=()
start_a11y() {
    [ ${#a11y_env[@]} -gt 0 ] && return
    local out
    out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null || true)
    local address pid
    address=$(echo "$out" | sed -n 1p)
    pid=$(echo "$out" | sed -n 2p)
    [ -n "$pid" ] && pids+=("$pid")
    # In a session of its own, so that the bus it starts ends with it.
    DBUS_SESSION_BUS_ADDRESS=$address DISPLAY=$display setsid /usr/libexec/at-spi-bus-launcher --launch-immediately \
        >"$root/at-spi.log" 2>&1 &
    groups+=($!)
    sleep 2
    a11y_env=(DBUS_SESSION_BUS_ADDRESS="$address" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1)
}

# CPU ticks of every thread, one line per thread: "<elapsed s> <tid> <name> <ticks>".
sample() {
    local pid=$1 now
    now=$(awk '{ print $1 }' /proc/uptime)
    for f in /proc/"$pid"/task/*/stat; do
        [ -r "$f" ] && awk -v now="$now" -v tid="${f#/proc/"$pid"/task/}" '{
            line = $0; lp = index(line, "("); rp = 0
            for (i = length(line); i > 0; i--) if (substr(line, i, 1) == ")") { rp = i; break }
            name = substr(line, lp + 1, rp - lp - 1)
            split(substr(line, rp + 2), f, " ")
            sub(/\/stat$/, "", tid)
            printf "%s %s %s %d\n", now, tid, name, f[12] + f[13]
        }' "$f" 2>/dev/null || true
    done
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status; }

echo "| case | frames sent | data frames decoded | CSV rows | frames lost | CPU % whole | window | monitor | poll | writer | other | RSS start → end (MiB) | timer 1 late p50 / p99 (ms) |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"

run_case() {
    local name=$1 record=$2 a11y=$3 model=$4 baud_index=$5
    shift 5
    local dir=$root/$(echo "$name" | tr -c 'A-Za-z0-9\n' '-')
    mkdir -p "$dir/bin" "$dir/config" "$dir/data"
    ln -sf "$kinetra" "$dir/bin/kinetra"
    cp -f "$PWD/config/KNT.smf" "$dir/config/KNT.smf"
    local link=$dir/tty
    local env_extra=()
    [ "$a11y" = yes ] && start_a11y && env_extra=("${a11y_env[@]}")
    [ -n "${hold_ms:-}" ] && env_extra+=(KINETRA_SOAK_HOLD_MS="$hold_ms")

    local simpid=""
    if [ $# -gt 0 ]; then
        "$sim" --link "$link" --log "$dir/sim.log" "$@" </dev/null >"$dir/sim.out" 2>&1 &
        simpid=$!
        pids+=("$simpid")
        for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done
    else
        link=$dir/no-such-port # nothing to open
    fi
    printf '[Config]\r\nLANGUAGE=EN\r\nMODEL=TX610%s\r\nPROTOCOL=0\r\nADDR=0\r\nCOM=%s\r\nBAUD=%s\r\nPARITY=0\r\nPATH=%s\r\n' \
        "$model" "$link" "$baud_index" "$dir/data" >"$dir/config/Config.ini"

    (cd "$dir/bin" && exec env DISPLAY="$display" "${env_extra[@]}" ./kinetra) 2>"$dir/kinetra.err" &
    local pid=$!
    pids+=("$pid")
    sleep 5 # start-up, start-up probe and mode check
    [ "$record" = yes ] && kill -USR1 "$pid"
    sleep 1

    local rss0 rss1
    rss0=$(rss_kib "$pid" || echo 0)
    local half=$((seconds / 2)) t
    : >"$dir/cpu.txt"
    for ((t = 0; t <= seconds; t++)); do
        sample "$pid" >>"$dir/cpu.txt"
        if [ "$record" = yes ] && [ "$t" -eq "$half" ]; then
            kill -USR1 "$pid" # Stop
            sleep 1.2
            kill -USR1 "$pid" # Start: a new file
        fi
        [ "$t" -lt "$seconds" ] && sleep 1
    done
    rss1=$(rss_kib "$pid" || echo 0)
    [ "$record" = yes ] && kill -USR1 "$pid" # Stop
    # The sensor stops first, so that every frame it sent can still be read.
    [ -n "$simpid" ] && { kill "$simpid" 2>/dev/null || true; wait "$simpid" 2>/dev/null || true; }
    sleep 4 # the writer's last swap
    kill -USR2 "$pid"
    sleep 0.5
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true

    local probe
    probe=$(grep '^soak-probe' "$dir/kinetra.err" | tail -n1 || true)
    local frames p50 p99
    frames=$(echo "$probe" | sed -n 's/.*frames=\([0-9]*\).*/\1/p')
    p50=$(echo "$probe" | sed -n 's/.*late-p50=\([-0-9.]*\).*/\1/p')
    p99=$(echo "$probe" | sed -n 's/.*late-p99=\([-0-9.]*\).*/\1/p')

    local sent="–" rows="–" lost="–"
    if [ -f "$dir/sim.log" ]; then
        local csvs=()
        mapfile -t csvs < <(ls "$dir/data"/*.csv 2>/dev/null | sort)
        local result
        result=$("$check" "$dir/sim.log" "${csvs[@]}" || true)
        echo "$result" >"$dir/check.txt"
        sent=$(echo "$result" | sed -n 's/.*sent=\([0-9]*\).*/\1/p')
        if [ ${#csvs[@]} -gt 0 ]; then
            rows=$(echo "$result" | sed -n 's/.*rows=\([0-9]*\).*/\1/p')
            lost=$(echo "$result" | sed -n 's/.*lost=\([0-9]*\).*/\1/p')
            local unmatched
            unmatched=$(echo "$result" | sed -n 's/.*unmatched=\([0-9]*\).*/\1/p')
            [ "$unmatched" != 0 ] && lost="$lost (+$unmatched rows matching no frame)"
        fi
    fi

    # Per thread: its ticks at the end less those at the start (0 for a thread born
    # later); the process's whole time is the sum over every thread seen.
    local cpu
    cpu=$(awk -v pid="$pid" -v ticks="$ticks" '
        { t = $1; if (first == "") first = t; last = t
          if (!($2 in start)) { start[$2] = (t == first) ? $4 : 0; name[$2] = $3 }
          end_[$2] = $4 }
        END {
            span = last - first; if (span <= 0) span = 1
            for (id in end_) {
                d = end_[id] - start[id]
                if (id == pid) k = "window"
                else if (name[id] == "kinetra-monitor") k = "monitor"
                else if (name[id] == "kinetra-poll") k = "poll"
                else if (name[id] == "kinetra-writer") k = "writer"
                else k = "other"
                by[k] += d; total += d
            }
            f = 100 / ticks / span
            printf "%.2f | %.2f | %.2f | %.2f | %.2f | %.2f", total * f, by["window"] * f, by["monitor"] * f, by["poll"] * f, by["writer"] * f, by["other"] * f
        }' "$dir/cpu.txt")

    printf '| %s | %s | %s | %s | %s | %s | %.1f → %.1f | %s / %s |\n' "$name" "$sent" "${frames:-?}" "$rows" "$lost" \
        "$cpu" "$(awk -v k="$rss0" 'BEGIN { print k / 1024 }')" "$(awk -v k="$rss1" 'BEGIN { print k / 1024 }')" \
        "${p50:-?}" "${p99:-?}"
}

# Baud indexes of the port list: 2 = 9600, 6 = 230400.
for c in ${cases//,/ }; do
    case $c in
    A1000) run_case "TX610A 1000/s 230400" yes no A 6 --model A --mode auto --rate 1000 --baud 230400 --noise-level 0.01 ;;
    D) run_case "TX610D line limit 230400" yes no D 6 --model D --mode auto --rate 1000 --baud 230400 --noise-level 0.01 ;;
    C9600) run_case "TX610C polled 9600" yes no C 2 --model C --baud 9600 --noise-level 0.01 ;;
    C9600-held) hold_ms=250 run_case "TX610C polled 9600, window held 250 ms every 2 s" yes no C 2 --model C --baud 9600 --noise-level 0.01 ;;
    silent) run_case "silent sensor, port open" no no A 6 --model A --baud 230400 --silent-after 0 ;;
    noport) run_case "no port" no no A 6 ;;
    A1000-a11y) run_case "TX610A 1000/s 230400, a11y bus" yes yes A 6 --model A --mode auto --rate 1000 --baud 230400 --noise-level 0.01 ;;
    D-a11y) run_case "TX610D line limit 230400, a11y bus" yes yes D 6 --model D --mode auto --rate 1000 --baud 230400 --noise-level 0.01 ;;
    *) echo "unknown case $c" >&2; exit 2 ;;
    esac
done
echo
echo "Each case: $minutes min measured after 6 s of start-up. CPU: % of one core over the measured minutes, per thread"
echo "by name (window = the window's thread; other = Qt's and the desktop's threads). Frames sent and decoded count the"
echo "whole run: the simulator starts streaming about a second before the program opens its port, and those frames are"
echo "lost on the line. Frames lost: frames the simulator sent between two rows of one CSV file that have no row of"
echo "their own (recording is stopped and started again half way, so there are two files). Timer 1: how late its"
echo "expiries ran against its 300 ms schedule, the start-up included."
