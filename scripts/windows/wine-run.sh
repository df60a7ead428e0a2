#!/usr/bin/env bash
# Runs a Windows program under wine in the prefix WINEPREFIX (made by
# scripts/windows/test.sh): CMake's emulator for the cross-built tests.
set -euo pipefail
source "$(dirname "$0")/env.sh"
export WINEDEBUG="${WINEDEBUG:--all}"
: "${WINEPREFIX:?wine-run.sh: WINEPREFIX names no prefix; run the tests through scripts/windows/test.sh}"
exec "$WINE" "$@"
