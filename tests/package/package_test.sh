#!/usr/bin/env bash
# The Debian packages, built from this build tree as a user would (cpack -G DEB):
# kinetra (the window), kinetra-logger and kinetra-sim.
#  1. their control fields and the files each holds; the logger's and the
#     simulator's need no Qt, X or fonts;
#  2. lintian finds no error or warning and the desktop entry validates;
#  3. dpkg installs them into a scratch root and removes them without a trace; the
#     logger's maintainer scripts (deb-systemd-helper) leave the service disabled
#     at install, keep an operator's enabling through an upgrade, and a purge
#     removes its enable links;
#  4. the logger's service (hardened: systemd-analyze rates it 2.0 at most) and its
#     example configuration (a conffile, which --check takes), not enabled;
#  5. the launcher, started offscreen for a user with an empty home, makes that
#     user's program folder, and the program it starts reads the folder's
#     configuration and polls a simulated sensor (the package's kinetra-sim);
#     nothing is written under the installation.
#
#   package_test.sh CPACK BUILD-DIR
set -euo pipefail
cpack=$1
build=$2

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
}

# --- 1. the packages ---------------------------------------------------------------
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
declare -A debs
for name in kinetra kinetra-logger kinetra-sim; do
    found=("$work"/out/${name}_*.deb)
    [ -f "${found[0]}" ] || { cat "$work/cpack.log"; echo "no package $name made" >&2; exit 1; }
    debs[$name]=${found[0]}
    echo "package: $(basename "${found[0]}")"
    [ "$(dpkg-deb -f "${found[0]}" Package)" = "$name" ] || fail "$name: Package is '$(dpkg-deb -f "${found[0]}" Package)'"
done
deb=${debs[kinetra]}

depends() { dpkg-deb -f "${debs[$1]}" Depends; }
for dep in libqt6widgets6 libqt6gui6 libqt6core6 libstdc++6 fonts-liberation fonts-noto-cjk; do
    depends kinetra | grep -q "\b$dep\b" || fail "kinetra's Depends lacks $dep: $(depends kinetra)"
done
for dep in libsystemd0 libstdc++6 init-system-helpers procps; do
    depends kinetra-logger | grep -q "\b$dep\b" || fail "kinetra-logger's Depends lacks $dep: $(depends kinetra-logger)"
done
for name in kinetra-logger kinetra-sim; do
    if depends "$name" | grep -Eq '\b(libqt6[a-z]*|libx11-6|libxcb[a-z0-9-]*|libgl1|fonts-[a-z-]*)\b'; then
        fail "$name depends on Qt, X or fonts: $(depends "$name")"
    fi
done

# Mode letters (d, -, l; x for programs) and path of every file each package must hold.
declare -A expected
expected[kinetra]="-rwxr-xr-x ./usr/bin/kinetra
-rwxr-xr-x ./usr/lib/kinetra/bin/kinetra
-rw-r--r-- ./usr/share/kinetra/KNT.smf
-rw-r--r-- ./usr/share/applications/kinetra.desktop"
for size in 16 22 24 32 48 64 128 256; do
    expected[kinetra]+=$'\n'"-rw-r--r-- ./usr/share/icons/hicolor/${size}x${size}/apps/kinetra.png"
done
expected[kinetra-logger]="-rwxr-xr-x ./usr/bin/kinetra-logger
-rw-r--r-- ./lib/systemd/system/kinetra-logger.service
-rw-r--r-- ./etc/kinetra/logger.toml"
expected[kinetra-sim]="-rwxr-xr-x ./usr/bin/kinetra-sim"
for name in kinetra kinetra-logger kinetra-sim; do
    expected[$name]+=$'\n'"-rw-r--r-- ./usr/share/doc/$name/copyright"
    expected[$name]+=$'\n'"-rw-r--r-- ./usr/share/doc/$name/changelog.gz"
    expected[$name]+=$'\n'"-rw-r--r-- ./usr/share/man/man1/$name.1.gz"
    dpkg-deb -c "${debs[$name]}" | awk '{print $1, $NF}' >"$work/contents-$name"
    while IFS= read -r line; do
        grep -qxF -- "$line" "$work/contents-$name" || fail "$name lacks '$line'"
    done <<<"${expected[$name]}"
done
# The launcher is a script; the programs are stripped.
root=$work/root
for name in kinetra kinetra-logger kinetra-sim; do dpkg-deb -x "${debs[$name]}" "$root"; done
# The copyright file names the licence the project is released under.
grep -qx 'License: MIT' "$root/usr/share/doc/kinetra/copyright" || fail "the copyright file names no MIT licence"
head -n1 "$root/usr/bin/kinetra" | grep -qx '#!/bin/sh' || fail "the launcher is no shell script"
for program in usr/lib/kinetra/bin/kinetra usr/bin/kinetra-sim usr/bin/kinetra-logger; do
    file -b "$root/$program" | grep -q 'ELF.*, stripped' || fail "$program is not a stripped program"
done
for program in usr/bin/kinetra-sim usr/bin/kinetra-logger; do
    ! ldd "$root/$program" | grep -Eq 'libQt|libX11|libxcb|libfontconfig' || fail "$program links Qt, X or fonts"
done
for size in 16 22 24 32 48 64 128 256; do
    file -b "$root/usr/share/icons/hicolor/${size}x${size}/apps/kinetra.png" |
        grep -q "PNG image data, $size x $size" || fail "the ${size}x${size} icon has another size"
done

# --- 2. lintian and the desktop entry -----------------------------------------------
for name in kinetra kinetra-logger kinetra-sim; do
    if ! lintian --fail-on error,warning --tag-display-limit 0 "${debs[$name]}" >"$work/lintian-$name.log" 2>&1; then
        fail "lintian reports errors or warnings for $name"
    fi
    cat "$work/lintian-$name.log"
done
desktop-file-validate "$root/usr/share/applications/kinetra.desktop" || fail "the desktop entry is invalid"
desktop=$root/usr/share/applications/kinetra.desktop
for key in 'Name' 'Name\[zh_CN\]' 'Comment' 'Comment\[zh_CN\]' 'Categories' 'Icon' 'Keywords' 'Keywords\[zh_CN\]'; do
    grep -q "^$key=." "$desktop" || fail "the desktop entry has no $key"
done
grep -qx 'Exec=kinetra' "$desktop" || fail "the desktop entry does not start the launcher"
grep -qx 'Icon=kinetra' "$desktop" || fail "the desktop entry names another icon"

# --- 3. install and remove with dpkg --------------------------------------------------
if [ "$(id -u)" -eq 0 ]; then
    scratch=$work/scratch
    mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
    touch "$scratch/var/lib/dpkg/status"
    # The scratch root holds no Qt: the dependencies are the real machine's. The
    # maintainer scripts run here with DPKG_ROOT naming the scratch root.
    dpkgs() { dpkg --root="$scratch" --force-depends --force-script-chrootless "$@" >>"$work/dpkg.log" 2>&1; }
    dpkgs -i "${debs[@]}" || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
    for name in kinetra kinetra-logger kinetra-sim; do
        dpkg --root="$scratch" -s "$name" 2>/dev/null | grep -qx 'Status: install ok installed' ||
            fail "dpkg does not list $name as installed"
        while IFS= read -r line; do
            [ -e "$scratch/${line#* ./}" ] || fail "dpkg -i did not install ${line#* .}"
        done <<<"${expected[$name]}"
    done
    wants=$scratch/etc/systemd/system/multi-user.target.wants/kinetra-logger.service
    [ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "installing enabled the logger's service"
    # the operator enables it; an upgrade keeps that; a purge removes the link
    systemctl --root="$scratch" enable kinetra-logger.service >/dev/null 2>&1 || fail "systemctl --root enable"
    [ -L "$wants" ] || fail "systemctl --root made no enable link"
    dpkgs -i "${debs[kinetra-logger]}" || { cat "$work/dpkg.log"; fail "the upgrade failed"; }
    [ -L "$wants" ] || fail "the upgrade removed the enable link"
    dpkgs --purge kinetra kinetra-logger kinetra-sim || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
    [ ! -L "$wants" ] || fail "the purge left the enable link"
    left=$(find "$scratch" -mindepth 1 -not -path "$scratch/var/lib/dpkg*" -not -type d)
    [ -z "$left" ] || fail "dpkg -r left files behind: $left"
    left=$(find "$scratch/usr" -mindepth 0 2>/dev/null || true)
    [ -z "$left" ] || fail "dpkg -r left folders behind: $left"
else
    echo "dpkg -i / -r into a scratch root: needs root, not run"
fi

# --- 4. the logger's service and configuration -----------------------------------------
dpkg-deb -I "${debs[kinetra-logger]}" conffiles | grep -qx /etc/kinetra/logger.toml || fail "logger.toml is no conffile"
dpkg-deb -e "${debs[kinetra-logger]}" "$work/control"
for script in postinst prerm postrm; do
    grep -q 'deb-systemd-helper\|deb-systemd-invoke' "$work/control/$script" || fail "$script uses no deb-systemd-helper"
done
grep -q 'deb-systemd-invoke try-restart' "$work/control/postinst" || fail "an upgrade does not restart the service"
unit=$root/lib/systemd/system/kinetra-logger.service
for key in 'Type=notify' 'DynamicUser=yes' 'SupplementaryGroups=dialout' 'StateDirectory=kinetra-logger' \
    'ConfigurationDirectory=kinetra' 'Restart=on-failure' 'RestartPreventExitStatus=2' 'WatchdogSec=[0-9]+' \
    'Documentation=man:kinetra-logger\(1\)' 'DevicePolicy=closed' 'DeviceAllow=char-ttyUSB rw' 'UMask=0027' \
    'ExecStart=/usr/bin/kinetra-logger --config /etc/kinetra/logger.toml'; do
    grep -qxE "$key" "$unit" || fail "the service lacks $key"
done
exposure=$(systemd-analyze security --offline=yes "$unit" 2>/dev/null | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure $exposure"
awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.0) }' || fail "the service's exposure is ${exposure:-unknown}, above 2.0"
"$root/usr/bin/kinetra-logger" --check --config "$root/etc/kinetra/logger.toml" >"$work/check.log" 2>&1 ||
    { cat "$work/check.log"; fail "the example configuration does not pass --check"; }
"$root/usr/bin/kinetra-logger" --version | grep -q "^kinetra-logger " || fail "kinetra-logger --version"

# --- 5. the launcher, started for a user with an empty home --------------------------
home=$work/home
mkdir -p "$home"
touch "$work/before-start"
tty=$work/tty
"$root/usr/bin/kinetra-sim" --link "$tty" --log "$work/sim.log" </dev/null >"$work/sim.out" 2>&1 &
pids+=($!)
wait_for 30 test -e "$tty" || { cat "$work/sim.out"; fail "kinetra-sim did not start"; exit 1; }
# The user's folder holds the settings of a first start, with the simulated sensor's
# port stored (68 protocol, TX610A, address 0, 9600 baud, no parity), so the program
# opens that port at start and tries no other port of the machine.
folder=$home/.local/share/kinetra
mkdir -p "$folder/config"
printf '[Config]\r\nMODEL=TX610A\r\nPROTOCOL=0\r\nADDR=0\r\nCOM=%s\r\nBAUD=2\r\nPARITY=0\r\n' "$tty" \
    >"$folder/config/Config.ini"
env -u XDG_DATA_HOME HOME="$home" QT_QPA_PLATFORM=offscreen "$root/usr/bin/kinetra" >"$work/kinetra.log" 2>&1 &
kinetra=$!
pids+=("$kinetra")
polled() { grep -q ' RX 68 04 00 04 08' "$work/sim.log" 2>/dev/null; }
if ! wait_for 120 polled; then
    cat "$work/kinetra.log"
    fail "the program started by the launcher never polled the sensor"
fi
kill -0 "$kinetra" 2>/dev/null || fail "the program has ended"
kill "$kinetra" 2>/dev/null || true

[ "$(readlink "$folder/bin/kinetra")" = "$root/usr/lib/kinetra/bin/kinetra" ] ||
    fail "bin/kinetra in the user's folder is no link to the installed program"
cmp -s "$folder/config/KNT.smf" "$root/usr/share/kinetra/KNT.smf" || fail "the user's folder lacks the default skin"
for dir in data picture; do
    [ -d "$folder/$dir" ] || fail "the user's folder lacks $dir/"
done
grep -q "^COM=$tty" "$folder/config/Config.ini" || fail "the program lost the stored port"
written=$(find "$root" -newer "$work/before-start" -not -type d)
[ -z "$written" ] || fail "written under the installation: $written"

if [ $failures -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "package: all checks passed"
