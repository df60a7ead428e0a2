#!/usr/bin/env bash
# Builds Kinetra, lays out the portable program folder and starts it against a
# simulated sensor (kinetra-sim on a pseudo-terminal).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${KINETRA_BUILD:-build}
prefix=${KINETRA_PREFIX:-$PWD/_install}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build "$build" -j"$(nproc)"
cmake --install "$build" >/dev/null

link=/tmp/kinetra-sim-$$
"$prefix/bin/kinetra-sim" --link "$link" "$@" > /tmp/kinetra-sim-$$.out &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$link"' EXIT
for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done
echo "kinetra-sim: a simulated TX610 sensor on $(head -n1 /tmp/kinetra-sim-$$.out) (linked as $link)"

if [ -x "$prefix/bin/kinetra" ]; then
    (cd "$prefix/bin" && ./kinetra)
else
    echo "The Kinetra window is not built yet: this command builds the core and runs the simulator only."
    echo "Press Enter to stop the simulator."
    read -r _ || true
fi
