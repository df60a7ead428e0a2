#!/usr/bin/env bash
# Builds Kinetra, installs the portable program folder and starts it connected to a
# simulated sensor (kinetra-sim on a pseudo-terminal), so live readings show at once.
#
#   bash scripts/run.sh [kinetra-sim options]     e.g. --protocol modbus --model D
#
# The simulated sensor gets a program folder of its own, <prefix>/demo, whose
# configuration this script owns: it points the stored port at the simulator and
# matches the protocol, model, address, baud rate and parity to the options given;
# the language follows the locale until the window's language radios choose one.
# Other keys of that file (language, data folder) are kept from run to run. The
# installed program itself (<prefix>/bin/kinetra, <prefix>/kinetra.sh) and its
# configuration are left alone for use with a real sensor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${KINETRA_BUILD:-build}
prefix=${KINETRA_PREFIX:-$PWD/_install}
jobs=${KINETRA_JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build "$build" --target kinetra kinetra-sim -j"$jobs"
cmake --install "$build" >/dev/null

# What the simulator will be: the options that the program's settings must match.
protocol=68 model=A baud=9600 parity=none address=
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
    value=${args[i + 1]:-}
    case ${args[i]} in
    --protocol) protocol=$value ;;
    --model) model=$value ;;
    --baud) baud=$value ;;
    --parity) parity=$value ;;
    --address) address=$value ;;
    esac
done
case $protocol in
modbus) protocol_index=1 address=${address:-1} ;;
*) protocol_index=0 address=${address:-0} ;;
esac
bauds=(2400 4800 9600 19200 38400 115200 230400)
baud_index=2
for i in "${!bauds[@]}"; do [ "${bauds[i]}" = "$baud" ] && baud_index=$i; done
case $parity in
even) parity_index=1 ;;
odd) parity_index=2 ;;
*) parity_index=0 ;;
esac

link=/tmp/kinetra-sim-$$
out=/tmp/kinetra-sim-$$.out
"$prefix/bin/kinetra-sim" --link "$link" "$@" >"$out" &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$link" "$out"' EXIT
for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done
if [ ! -e "$link" ]; then
    echo "kinetra-sim did not start" >&2
    exit 1
fi
echo "kinetra-sim: a simulated TX610 sensor on $(head -n1 "$out") (linked as $link)"

# The demo folder: bin/kinetra runs with bin/ as its working directory and finds
# ../config/Config.ini and the skin there; its recordings go to ../data and its
# chart pictures to ../picture.
demo=$prefix/demo
mkdir -p "$demo/bin" "$demo/config" "$demo/data" "$demo/picture"
ln -sf "$prefix/bin/kinetra" "$demo/bin/kinetra"
cp -f "$prefix/config/KNT.smf" "$demo/config/KNT.smf"
ini=$demo/config/Config.ini
[ -f "$ini" ] || printf '[Config]\r\n' >"$ini"
# Sets KEY=VALUE in section [Config]: the key's line in place, or a new line at the
# end of the section; every other line stays as it was.
set_key() {
    awk -v key="$1" -v value="$2" '
        function put() { printf "%s=%s\r\n", key, value; done = 1 }
        { line = $0; sub(/\r$/, "", line) }
        /^[ \t]*\[/ {
            if (insection && !done) put()
            insection = (tolower(line) ~ /^[ \t]*\[config\][ \t]*$/)
            seen = seen || insection
        }
        insection && !done && tolower(line) ~ "^[ \t]*" tolower(key) "[ \t]*=" { put(); next }
        { print }
        END {
            if (!seen) printf "[Config]\r\n"
            if (!done) put()
        }' "$ini" >"$ini.new" && mv "$ini.new" "$ini"
}
# The language follows the user's locale until it is chosen in the window.
if ! grep -qi '^[[:space:]]*LANGUAGE[[:space:]]*=' "$ini"; then
    case ${LC_ALL:-${LC_MESSAGES:-${LANG:-}}} in
    zh_CN*) set_key LANGUAGE CH ;;
    *) set_key LANGUAGE EN ;;
    esac
fi
model_name=TX610$(echo "$model" | tr '[:lower:]' '[:upper:]')
set_key MODEL "$model_name"
set_key PROTOCOL "$protocol_index"
set_key ADDR "$address"
set_key COM "$link"
set_key BAUD "$baud_index"
set_key PARITY "$parity_index"

(cd "$demo/bin" && ./kinetra)
