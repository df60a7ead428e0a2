#!/usr/bin/env bash
# The Debian package, built from this build tree as a user would (cpack -G DEB):
#  1. its control fields and the files it holds;
#  2. lintian finds no error and the desktop entry validates;
#  3. dpkg installs it into a scratch root and removes it without a trace;
#  4. the launcher, started offscreen for a user with an empty home, makes that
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

# --- 1. the package --------------------------------------------------------------
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
debs=("$work"/out/kinetra_*.deb)
[ -f "${debs[0]}" ] || { cat "$work/cpack.log"; echo "no package made" >&2; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kinetra ] || fail "Package is '$(field Package)'"
for dep in libqt6widgets6 libqt6gui6 libqt6core6 libstdc++6 fonts-liberation fonts-noto-cjk; do
    field Depends | grep -q "\b$dep\b" || fail "Depends lacks $dep: $(field Depends)"
done

dpkg-deb -c "$deb" | awk '{print $1, $NF}' >"$work/contents"
# Mode letters (d, -, l; x for programs) and path of every file the package must hold.
expected=(
    "-rwxr-xr-x ./usr/bin/kinetra"
    "-rwxr-xr-x ./usr/bin/kinetra-sim"
    "-rwxr-xr-x ./usr/lib/kinetra/bin/kinetra"
    "-rw-r--r-- ./usr/share/kinetra/KNT.smf"
    "-rw-r--r-- ./usr/share/applications/kinetra.desktop"
    "-rw-r--r-- ./usr/share/doc/kinetra/copyright"
    "-rw-r--r-- ./usr/share/doc/kinetra/changelog.gz"
)
for size in 16 22 24 32 48 64 128 256; do
    expected+=("-rw-r--r-- ./usr/share/icons/hicolor/${size}x${size}/apps/kinetra.png")
done
for line in "${expected[@]}"; do
    grep -qxF -- "$line" "$work/contents" || fail "the package lacks '$line'"
done
# The launcher is a script; the programs are stripped.
root=$work/root
dpkg-deb -x "$deb" "$root"
# The copyright file names the licence the project is released under.
grep -qx 'License: MIT' "$root/usr/share/doc/kinetra/copyright" || fail "the copyright file names no MIT licence"
head -n1 "$root/usr/bin/kinetra" | grep -qx '#!/bin/sh' || fail "the launcher is no shell script"
for program in usr/lib/kinetra/bin/kinetra usr/bin/kinetra-sim; do
    file -b "$root/$program" | grep -q 'ELF.*, stripped' || fail "$program is not a stripped program"
done
for size in 16 22 24 32 48 64 128 256; do
    file -b "$root/usr/share/icons/hicolor/${size}x${size}/apps/kinetra.png" |
        grep -q "PNG image data, $size x $size" || fail "the ${size}x${size} icon has another size"
done

# --- 2. lintian and the desktop entry -----------------------------------------------
if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
    fail "lintian reports errors"
fi
cat "$work/lintian.log"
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
    # The scratch root holds no Qt: the dependencies are the real machine's.
    dpkg --root="$scratch" --force-depends -i "$deb" >"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
    dpkg --root="$scratch" -s kinetra 2>/dev/null | grep -qx 'Status: install ok installed' ||
        fail "dpkg does not list kinetra as installed"
    for line in "${expected[@]}"; do
        [ -e "$scratch/${line#* ./}" ] || fail "dpkg -i did not install ${line#* .}"
    done
    dpkg --root="$scratch" --force-depends -r kinetra >>"$work/dpkg.log" 2>&1 ||
        { cat "$work/dpkg.log"; fail "dpkg -r failed"; }
    left=$(find "$scratch" -mindepth 1 -not -path "$scratch/var/lib/dpkg*" -not -type d)
    [ -z "$left" ] || fail "dpkg -r left files behind: $left"
    left=$(find "$scratch/usr" -mindepth 0 2>/dev/null || true)
    [ -z "$left" ] || fail "dpkg -r left folders behind: $left"
else
    echo "dpkg -i / -r into a scratch root: needs root, not run"
fi

# --- 4. the launcher, started for a user with an empty home --------------------------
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
