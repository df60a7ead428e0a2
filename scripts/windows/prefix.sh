# Sourced by test.sh and cpu.sh: a fresh wine prefix in a temporary folder, made
# with an Xvfb display set (a prefix made without one keeps a display-less
# desktop), and kinetra-sim sensors linked into it as COM ports. Everything is
# ended and removed when the script exits.
sim="${KINETRA_SIM:-$root/${KINETRA_BUILD:-build}/simulator/kinetra-sim}"
if [ ! -x "$sim" ]; then
    cmake -S . -B "${KINETRA_BUILD:-build}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "${KINETRA_BUILD:-build}" -j"${KINETRA_JOBS:-2}" --target kinetra-sim
fi

tmp="$(mktemp -d)"
pids=()
cleanup() {
    # The prefix's own processes (services.exe and the like) first, while its server
    # still runs to end them; they would otherwise outlive the run.
    if [ -d "$tmp/prefix" ]; then
        WINEPREFIX="$tmp/prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
        WINEPREFIX="$tmp/prefix" /usr/lib/wine/wineserver -w 2>/dev/null || true
    fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

# A display of our own, its number chosen by Xvfb.
exec 8<> <(:)
Xvfb -displayfd 8 -screen 0 1280x1024x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 display <&8 || { echo "$0: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$WINE" wineboot -i >"$tmp/wineboot.log" 2>&1
/usr/lib/wine/wineserver -w

# The prefix's server, once a program of it runs: the one started with its WINEPREFIX.
wineserver_of_prefix() {
    local p
    for p in $(pgrep -x wineserver64 2>/dev/null; pgrep -x wineserver 2>/dev/null); do
        tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && { echo "$p"; return 0; }
    done
    return 1
}

# The simulated sensors run until their standard input closes or they are ended.
mkfifo "$tmp/hold"
exec 7<>"$tmp/hold"
start_sim() { # COMn log-name kinetra-sim-options...
    local com="${1,,}" log="$2"
    shift 2
    "$sim" --link "$WINEPREFIX/dosdevices/$com" --log "$tmp/$log" "$@" <"$tmp/hold" 7>&- >"$tmp/$log.out" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -e "$WINEPREFIX/dosdevices/$com" ] && return 0; sleep 0.1; done
    echo "$0: no simulator on $com" >&2
    exit 1
}
