#!/usr/bin/env bash
# Builds Kinetra and its Debian package, kinetra_<version>_<arch>.deb, into the
# folder given (default: _package/). Install it with
#   sudo apt install ./_package/kinetra_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
out=$(realpath -m "${1:-_package}")
build=${KINETRA_BUILD:-build}
jobs=${KINETRA_JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target kinetra kinetra-sim kinetra_package_files -j"$jobs"
(cd "$build" && cpack -G DEB -B "$out")
rm -rf "$out/_CPack_Packages"
ls "$out"/kinetra_*.deb
