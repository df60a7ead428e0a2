#!/usr/bin/env bash
# Pictures of the main window in Chinese and in English, as it opens and maximised
# (and the chart while kinetra-sim streams),
# drawn offscreen (no display needed): kinetra-zh.png, kinetra-en.png,
# kinetra-zh-max.png and kinetra-en-max.png in the folder given (default: screenshots/).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-screenshots}
build=${KINETRA_BUILD:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target kinetra-screenshot -j2
"$build/app/kinetra-screenshot" "$out"
