#!/usr/bin/env bash
# The Windows tests under wine: the cross-built unit tests and the Win32 serial
# engine against the Linux kinetra-sim, whose terminals are linked into a fresh wine
# prefix as COM ports (scripts/windows/prefix.sh).
# Builds first with scripts/windows/build.sh unless KINETRA_WINDOWS_NO_BUILD is set;
# KINETRA_CTEST_ARGS adds ctest options (-R windows_serial -V).
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$root"

[ -n "${KINETRA_WINDOWS_NO_BUILD:-}" ] || bash scripts/windows/build.sh

source "$root/scripts/windows/prefix.sh"
start_sim COM5 answer.log --model A --mode answer --baud 115200
start_sim COM6 stream.log --model A --mode auto --rate 1000 --baud 230400
start_sim COM7 hangup.log --model A --mode answer --baud 115200 --hangup-after 3
# A sensor that goes away after three answers and comes back on the same COM port:
# its link is removed when it ends and made again by the next one.
(
    child=""
    trap '[ -z "$child" ] || kill "$child" 2>/dev/null; exit 0' TERM
    while :; do
        "$sim" --link "$WINEPREFIX/dosdevices/com8" --log "$tmp/return.log" --model A --mode answer \
            --baud 115200 --hangup-after 3 <"$tmp/hold" 7>&- >>"$tmp/return.log.out" 2>&1 &
        child=$!
        wait "$child" || break
        sleep 0.5
    done
) &
pids+=($!)
for _ in $(seq 100); do [ -e "$WINEPREFIX/dosdevices/com8" ] && break; sleep 0.1; done

export KINETRA_COM_ANSWER=COM5 KINETRA_COM_STREAM=COM6 KINETRA_COM_HANGUP=COM7 KINETRA_COM_RETURN=COM8
ctest --test-dir "$KINETRA_WINDOWS_BUILD" -L windows --output-on-failure --timeout 120 ${KINETRA_CTEST_ARGS:-}

# What went over the lines: only the read request to the answering sensors, and
# nothing to the streaming one (after a run of every test, not of a chosen few).
[ -z "${KINETRA_CTEST_ARGS:-}" ] || exit 0
bad=0
for log in answer.log hangup.log return.log; do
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
