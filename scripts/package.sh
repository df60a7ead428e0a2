#!/usr/bin/env bash
# Builds Kinetra and its Debian packages into the folder given (default: _package/):
#   kinetra_<version>_<arch>.deb         the window
#   kinetra-logger_<version>_<arch>.deb  the logger and its service, without Qt
#   kinetra-sim_<version>_<arch>.deb     the simulated sensor
# and checks each with lintian. Install with e.g.
#   sudo apt install ./_package/kinetra-logger_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
out=$(realpath -m "${1:-_package}")
build=${KINETRA_BUILD:-build}
jobs=${KINETRA_JOBS:-$(nproc)}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target kinetra kinetra-logger kinetra-sim kinetra_package_files -j"$jobs"
rm -f "$out"/kinetra*.deb
(cd "$build" && cpack -G DEB -B "$out")
rm -rf "$out/_CPack_Packages"
status=0
for deb in "$out"/kinetra*.deb; do
    echo "lintian $(basename "$deb")"
    lintian --fail-on error,warning --tag-display-limit 0 "$deb" || status=1
done
ls "$out"/kinetra*.deb
exit $status
