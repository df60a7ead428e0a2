#!/usr/bin/env bash
# Builds and runs the benchmarks (Release build); extra arguments go to kinetra-bench.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${KINETRA_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKINETRA_GUI=OFF -DKINETRA_TESTS=OFF
cmake --build "$build" --target kinetra-bench -j"$(nproc)"
"$build/bench/kinetra-bench" "$@"
