#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Kinetra need.
# Idempotent: only packages that are missing are installed.
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    qt6-base-dev libgl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    fonts-liberation fonts-noto-cjk
    xvfb xauth
    qt6-charts-dev libqt6opengl6-dev
    at-spi2-core dbus # the soak benchmark's accessibility bus (scripts/soak.sh)
    dpkg-dev lintian desktop-file-utils file
    clang libclang-rt-14-dev llvm-14
    libpaho-mqttpp-dev libpaho-mqtt-dev libtomlplusplus-dev # MQTT publishing (the C++ client and the C library its headers include) and its configuration
    mosquitto mosquitto-clients openssl            # the MQTT tests' broker, its password file and certificates
    influxdb # the MQTT tests: a real consumer of the line-protocol messages
    libsystemd-dev # kinetra-logger: the service manager
)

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
