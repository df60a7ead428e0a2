#!/usr/bin/env bash
# Cross-builds Kinetra's Windows programs and tests with mingw-w64 into
# build-windows/ (KINETRA_WINDOWS_BUILD), and gathers the programs with every DLL
# they need into build-windows/kinetra/bin (KINETRA_WINDOWS_OUT).
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$root"

toolchain="$KINETRA_QT_MINGW/../mingw-w64.cmake"
[ -f "$toolchain" ] || { echo "build.sh: no mingw-w64 toolchain beside $KINETRA_QT_MINGW" >&2; exit 1; }

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$KINETRA_WINDOWS_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$KINETRA_QT_MINGW" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/windows/wine-run.sh" \
    -DKINETRA_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$KINETRA_WINDOWS_BUILD" -j"${KINETRA_JOBS:-2}" --target kinetra_windows

# The programs, each with the compiler's runtime beside it.
bin="$KINETRA_WINDOWS_OUT/bin"
mkdir -p "$bin"
runtime=(
    /usr/lib/gcc/x86_64-w64-mingw32/*-posix/libstdc++-6.dll
    /usr/lib/gcc/x86_64-w64-mingw32/*-posix/libgcc_s_seh-1.dll
    /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll
)
cp -u "${runtime[@]}" "$bin/"
find "$KINETRA_WINDOWS_BUILD" -maxdepth 3 -name '*.exe' -newer "$KINETRA_WINDOWS_BUILD/CMakeCache.txt" \
    -not -path '*/CMakeFiles/*' -exec cp -u {} "$bin/" \;
echo "build.sh: Windows programs in $bin"
