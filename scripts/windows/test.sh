#!/usr/bin/env bash
# The Windows tests under wine: the cross-built unit tests and the Win32 serial
# engine against the Linux kinetra-sim, whose terminals are linked into a fresh wine
# prefix as COM ports. The prefix lives in a temporary folder and is made with an
# Xvfb display set (a prefix made without one keeps a display-less desktop).
# Builds first with scripts/windows/build.sh unless KINETRA_WINDOWS_NO_BUILD is set;
# KINETRA_CTEST_ARGS adds ctest options (-R windows_serial -V).
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$root"

[ -n "${KINETRA_WINDOWS_NO_BUILD:-}" ] || bash scripts/windows/build.sh

sim="${KINETRA_SIM:-$root/${KINETRA_BUILD:-build}/simulator/kinetra-sim}"
if [ ! -x "$sim" ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j"${KINETRA_JOBS:-2}" --target kinetra-sim
fi

tmp="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    WINEPREFIX="$tmp/prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

# A display of our own, its number chosen by Xvfb.
exec 8<> <(:)
Xvfb -displayfd 8 -screen 0 1280x1024x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 display <&8 || { echo "test.sh: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$WINE" wineboot -i >"$tmp/wineboot.log" 2>&1
/usr/lib/wine/wineserver -w

# The simulated sensors, each until its standard input closes or it is ended.
mkfifo "$tmp/hold"
exec 7<>"$tmp/hold"
start_sim() { # com-name log args...
    local com="$1" log="$2"
    shift 2
    "$sim" --link "$WINEPREFIX/dosdevices/${com,,}" --log "$tmp/$log" "$@" <"$tmp/hold" >"$tmp/$log.out" 2>&1 &
    pids+=($!)
}
start_sim COM5 answer.log --model A --mode answer --baud 115200
start_sim COM6 stream.log --model A --mode auto --rate 1000 --baud 230400
start_sim COM7 hangup.log --model A --mode answer --baud 115200 --hangup-after 3
for com in com5 com6 com7; do
    for _ in $(seq 100); do [ -e "$WINEPREFIX/dosdevices/$com" ] && break; sleep 0.1; done
    [ -e "$WINEPREFIX/dosdevices/$com" ] || { echo "test.sh: no simulator on $com" >&2; exit 1; }
done

export KINETRA_COM_ANSWER=COM5 KINETRA_COM_STREAM=COM6 KINETRA_COM_HANGUP=COM7
ctest --test-dir "$KINETRA_WINDOWS_BUILD" -L windows --output-on-failure --timeout 120 ${KINETRA_CTEST_ARGS:-}

# What went over the lines: only the read request to the answering sensors, and
# nothing to the streaming one (after a run of every test, not of a chosen few).
[ -z "${KINETRA_CTEST_ARGS:-}" ] || exit 0
bad=0
for log in answer.log hangup.log; do
    if grep ' RX ' "$tmp/$log" | grep -v ' RX 68 04 00 04 08$'; then
        echo "test.sh: $log: a request other than 68 04 00 04 08" >&2
        bad=1
    fi
    grep -q ' RX 68 04 00 04 08$' "$tmp/$log" || { echo "test.sh: $log: no read request" >&2; bad=1; }
done
if grep -E ' (RX|DROP) ' "$tmp/stream.log"; then
    echo "test.sh: the streaming sensor was written to" >&2
    bad=1
fi
[ "$bad" = 0 ] && echo "test.sh: Windows tests passed"
exit "$bad"
