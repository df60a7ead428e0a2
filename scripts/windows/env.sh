# Shared by the Windows scripts: where the mingw-w64 Qt is, the build folder, wine.
# KINETRA_QT_MINGW overrides the Qt; by default it lies beside the project's folder
# (../shared/toolchains/qt6-mingw).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ -z "${KINETRA_QT_MINGW:-}" ]; then
    KINETRA_QT_MINGW="$root/../shared/toolchains/qt6-mingw"
fi
KINETRA_WINDOWS_BUILD="${KINETRA_WINDOWS_BUILD:-$root/build-windows}"
KINETRA_WINDOWS_OUT="${KINETRA_WINDOWS_OUT:-$KINETRA_WINDOWS_BUILD/kinetra}"
# Debian puts wine64 outside PATH.
WINE="${WINE:-$(command -v wine64 || echo /usr/lib/wine/wine64)}"
export KINETRA_QT_MINGW KINETRA_WINDOWS_BUILD KINETRA_WINDOWS_OUT WINE
