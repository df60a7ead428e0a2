#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Kinetra need.
# Idempotent: only packages that are missing are installed.
#
#   bash scripts/setup.sh            everything: the window, the logger, packaging, CI
#   bash scripts/setup.sh --logger   only what kinetra-logger, kinetra-sim, their
#                                    tests and the MQTT broker need: no Qt, X, fonts,
#                                    lintian or clang (a headless gateway)
set -euo pipefail

logger_packages=(
    cmake g++ ninja-build pkg-config
    libgtest-dev libgmock-dev
    libpaho-mqttpp-dev libpaho-mqtt-dev libtomlplusplus-dev # MQTT publishing (the C++ client and the C library its headers include) and its configuration
    mosquitto mosquitto-clients openssl            # the MQTT tests' broker, its password file and certificates
    influxdb # the MQTT tests: a real consumer of the line-protocol messages
    libsystemd-dev # kinetra-logger: the service manager
)
packages=(
    "${logger_packages[@]}"
    make
    qt6-base-dev libgl-dev
    libbenchmark-dev
    fonts-liberation fonts-noto-cjk
    xvfb xauth
    qt6-charts-dev libqt6opengl6-dev
    at-spi2-core dbus # the soak benchmark's accessibility bus (scripts/soak.sh)
    dpkg-dev lintian desktop-file-utils file
    clang clang-format libclang-rt-14-dev llvm-14
    systemd # systemd-analyze: the logger's unit is rated in the package test
    debootstrap systemd-container # scripts/try-minimal-debian.sh: the logger package on a minimal Debian
)

case "${1:-}" in
--logger) packages=("${logger_packages[@]}") ;;
--windows)
    # also what the Windows cross-build and its tests under wine need (scripts/windows/):
    # mingw-w64, wine with the X libraries it asks for, NSIS, zip
    packages+=(
        g++-mingw-w64-x86-64-posix mingw-w64-tools
        wine64 libxrender1 libxrandr2 libxi6 libxcursor1 libxcomposite1 libxinerama1 libxfixes3 libxxf86vm1
        fonts-wine
        nsis zip
    )
    ;;
"") ;;
*)
    echo "usage: bash scripts/setup.sh [--logger | --windows]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
