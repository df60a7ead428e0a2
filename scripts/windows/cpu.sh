#!/usr/bin/env bash
# The serial engine's CPU cost with a TX610A streaming 1000 frames a second at
# 230400 baud: the same program (bench/serial_stream_cpu.cpp) on Linux against the
# simulator's terminal, and cross-built under wine against it as COM5. Under wine
# the CPU time of the wine server, which carries every port call, is added.
#   bash scripts/windows/cpu.sh [SECONDS]
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$root"
seconds="${1:-20}"
cmake --build "${KINETRA_BUILD:-build}" --target kinetra-stream-cpu kinetra-sim >/dev/null
cmake --build "$KINETRA_WINDOWS_BUILD" --target kinetra-stream-cpu >/dev/null
source "$root/scripts/windows/prefix.sh"
start_sim COM5 stream.log --model A --mode auto --rate 1000 --baud 230400

ticks() { # user+system clock ticks of a process
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}
hz=$(getconf CLK_TCK)

echo "Linux:   $("$root/${KINETRA_BUILD:-build}/serial/kinetra-stream-cpu" "$(readlink "$WINEPREFIX/dosdevices/com5")" 230400 "$seconds")"

"$WINE" "$KINETRA_WINDOWS_BUILD/serial/kinetra-stream-cpu.exe" COM5 230400 "$seconds" >"$tmp/windows.out" &
run=$!
server=""
for _ in $(seq 50); do server=$(wineserver_of_prefix) && break; sleep 0.1; done
before=$(ticks "$server")
wait "$run"
after=$(ticks "$server")
line=$(cat "$tmp/windows.out")
echo "Windows: $line wineserver_cpu_s $(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN { printf "%.3f", t / hz }')"
