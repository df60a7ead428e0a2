#!/usr/bin/env bash
# Set-up, build and every test (unit, GUI offscreen, end to end against kinetra-sim).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${KINETRA_BUILD:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
