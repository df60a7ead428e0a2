#!/usr/bin/env bash
# The logger's package on a minimal Debian 12, as a plant gateway would have it:
#  1. debootstraps Debian 12 (minbase) into a folder, from the mirror apt uses here;
#  2. installs kinetra-logger_*.deb there with apt, and checks that no Qt, X or font
#     package came with it;
#  3. runs `kinetra-logger --check` on the installed example configuration;
#  4. when systemd-nspawn can boot that tree (systemd added to it): enables the
#     service, records kinetra-sim through a pseudo-terminal bound into it and
#     publishes to a mosquitto on the loopback, reloads it, stops it, upgrades the package (the running service is restarted),
#     removes and purges it (the enable links go).
# It needs root and the network to the Debian mirror, and takes minutes: it is not
# part of CI. Run it by hand after scripts/package.sh:
#
#   sudo bash scripts/try-minimal-debian.sh [PACKAGE-FOLDER] [TREE-FOLDER]
#
# PACKAGE-FOLDER holds kinetra-logger_*.deb and kinetra-sim_*.deb (default _package);
# TREE-FOLDER is where Debian goes (default _debian/root; reused when there).
set -euo pipefail
cd "$(dirname "$0")/.."
packages=$(realpath "${1:-_package}")
root=$(realpath -m "${2:-_debian/root}")
[ "$(id -u)" -eq 0 ] || { echo "try-minimal-debian: needs root" >&2; exit 2; }
logger_deb=$(ls "$packages"/kinetra-logger_*.deb | head -n1)
sim_deb=$(ls "$packages"/kinetra-sim_*.deb | head -n1)
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
step() { echo "== $*"; }

# The mirror apt uses on this machine.
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n1 || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}

mounted=()
cleanup() {
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
mount_api() {
    for fs in proc sys dev; do
        mount --bind "/$fs" "$root/$fs"
        mounted+=("$root/$fs")
    done
}

# --- 1. a minimal Debian 12 ------------------------------------------------------
if [ ! -e "$root/.kinetra-debootstrapped" ]; then
    step "debootstrap bookworm (minbase) from $mirror into $root"
    rm -rf "$root"
    mkdir -p "$root"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
        { tail -n 30 "$root.debootstrap.log"; echo "debootstrap failed" >&2; exit 1; }
    touch "$root/.kinetra-debootstrapped"
fi
in_root dpkg-query -W -f='${Package}\n' | sort >"$root.before"
echo "the tree holds $(wc -l <"$root.before") packages"

# --- 2. the logger's package, installed with apt -----------------------------------
mount_api
cp "$logger_deb" "$sim_deb" "$root/tmp/"
step "apt install $(basename "$logger_deb") $(basename "$sim_deb")"
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$logger_deb")" "/tmp/$(basename "$sim_deb")" \
    >"$root.apt.log" 2>&1 || { cat "$root.apt.log"; fail "apt could not install the packages"; }
in_root dpkg-query -W -f='${Package}\n' | sort >"$root.after"
came=$(comm -13 "$root.before" "$root.after" | tr '\n' ' ')
echo "came with them: $came"
unwanted=$(comm -13 "$root.before" "$root.after" | grep -E '^(libqt|qt6|libx11|libxcb|libgl|libegl|libwayland|fonts-|libfontconfig|libfreetype)' || true)
[ -z "$unwanted" ] || fail "Qt, X or fonts came with the logger: $unwanted"

# --- 3. --check --------------------------------------------------------------------
step "kinetra-logger --check --config /etc/kinetra/logger.toml"
in_root kinetra-logger --check --config /etc/kinetra/logger.toml || fail "--check of the example configuration"
in_root kinetra-logger --version

# --- 4. the service under systemd ----------------------------------------------------
if ! command -v systemd-nspawn >/dev/null; then
    echo "systemd-nspawn is missing (systemd-container): the service was not run"
    exit $((failures > 0))
fi
step "systemd in the tree, to boot it"
in_root apt-get install -y -qq --no-install-recommends systemd systemd-sysv dbus >>"$root.apt.log" 2>&1 ||
    fail "systemd could not be installed in the tree"
cleanup
mounted=()

sim_dir=$(mktemp -d)
"$root/usr/bin/kinetra-sim" --protocol 68 --model D --mode auto --rate 50 --baud 9600 --link "$sim_dir/tty" \
    </dev/null >"$sim_dir/sim.log" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -e "$sim_dir/tty" ] && break; sleep 0.1; done
pty=$(readlink -f "$sim_dir/tty")
# A broker on this machine's loopback, which the booted tree shares.
broker_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$broker_port" >"$sim_dir/mosquitto.conf"
/usr/sbin/mosquitto -c "$sim_dir/mosquitto.conf" >"$sim_dir/mosquitto.log" 2>&1 &
broker=$!
cat >"$root/etc/kinetra/logger.toml" <<TOML
[logger]
name = "gateway"
[mqtt]
url = "mqtt://127.0.0.1:$broker_port"
[[port]]
path = "/dev/ttyS9"
protocol = "68"
  [[port.sensor]]
  name = "fan"
  model = "TX610D"
  mode = "auto"
TOML
# A pseudo-terminal is no serial class of the unit's DeviceAllow=, and belongs to
# root: for this trial only, a drop-in allows it and the terminal is opened to all.
mkdir -p "$root/etc/systemd/system/kinetra-logger.service.d"
printf '[Service]\nDeviceAllow=char-pts rw\n' >"$root/etc/systemd/system/kinetra-logger.service.d/trial-pty.conf"
chmod 666 "$pty"
step "boot the tree with systemd-nspawn (the simulator's $pty bound as /dev/ttyS9)"
# Not registered with a machine manager: this host's systemd may have none.
systemd-nspawn -q -D "$root" --register=no --keep-unit --bind="$pty:/dev/ttyS9" -b >"$root.boot.log" 2>&1 &
nspawn=$!
inner=
for _ in $(seq 60); do
    inner=$(pgrep -P "$nspawn" -x systemd | head -n1 || true)
    [ -n "$inner" ] && nsenter -t "$inner" -a -- systemctl is-system-running --wait >/dev/null 2>&1 && break
    kill -0 "$nspawn" 2>/dev/null || { inner=; break; }
    sleep 1
done
if [ -z "$inner" ]; then
    echo "the tree could not be booted here:"
    tail -n 20 "$root.boot.log"
    kill "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
    kill "$sim" "$broker" 2>/dev/null || true
    echo "NOT RUN: enable, record, reload, upgrade, purge under systemd"
    exit $((failures > 0))
fi
run() { nsenter -t "$inner" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
csv_rows() { run sh -c 'cat /var/lib/kinetra-logger/fan/*.csv 2>/dev/null | wc -l'; }
step "systemctl enable --now kinetra-logger"
run systemctl enable --now kinetra-logger || fail "enable --now"
for _ in $(seq 30); do [ "$(csv_rows)" -gt 20 ] && break; sleep 1; done
run systemctl is-active kinetra-logger || fail "the service is not active"
rows=$(csv_rows)
echo "rows recorded: $rows"
[ "$rows" -gt 20 ] || fail "the service recorded no rows"
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t 'kinetra/gateway/#' -v -C 4 -W 20 >"$sim_dir/sub.log" 2>&1 || true
cat "$sim_dir/sub.log"
grep -q '^kinetra/gateway/fan/status ' "$sim_dir/sub.log" || fail "no sensor status was published"
grep -q '^kinetra/gateway/status online' "$sim_dir/sub.log" || fail "the logger's status was not published"
step "systemctl reload kinetra-logger"
run systemctl reload kinetra-logger || fail "reload"
run systemctl is-active kinetra-logger || fail "not active after the reload"
for _ in $(seq 30); do [ "$(csv_rows)" -gt "$rows" ] && break; sleep 1; done
[ "$(csv_rows)" -gt "$rows" ] || fail "no rows after the reload"
step "the upgrade restarts the running service"
before=$(run systemctl show -p MainPID --value kinetra-logger)
cp "$logger_deb" "$root/root/upgrade.deb" # the booted tree has a /tmp of its own
run dpkg -i /root/upgrade.deb >/dev/null || fail "the upgrade"
after=$(run systemctl show -p MainPID --value kinetra-logger)
echo "main process before $before, after $after"
{ [ "$before" != "$after" ] && [ "$after" != 0 ]; } || fail "the upgrade did not restart the service"
step "systemctl stop; apt-get purge"
run systemctl stop kinetra-logger || fail "stop"
run systemctl is-active kinetra-logger && fail "still active after stop"
run journalctl -u kinetra-logger --no-pager -o cat | tail -n 25
run systemctl is-enabled kinetra-logger || fail "not enabled before the purge"
run apt-get purge -y -qq kinetra-logger >/dev/null || fail "purge"
links=$(find "$root/etc/systemd/system" -name 'kinetra-logger.service' -type l)
[ -z "$links" ] || fail "the purge left enable links: $links"
run systemctl poweroff || true
wait "$nspawn" 2>/dev/null || true
kill "$sim" "$broker" 2>/dev/null || true
[ $failures -eq 0 ] && echo "try-minimal-debian: all passed" || echo "try-minimal-debian: $failures failure(s)"
exit $((failures > 0))
