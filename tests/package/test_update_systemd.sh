#!/bin/bash
# The whole fleet update under a real systemd, once: a Debian root
# (debootstrap, kept in a cache folder between runs) booted with systemd as
# PID 1 in a PID and mount namespace of its own, on this machine's loopback
# network. The 1.0.0 package is installed there with real dpkg, the
# vehicle takes 1.0.1 through its own update unit (real dpkg, real restart,
# real ExecStopPost rest mode) and keeps it, then a 1.0.2 that never reaches
# the broker is rolled back to 1.0.1 and recorded as failed. The broker,
# the settings server and the package host run on this machine's side.
#
#   tests/package/test_update_systemd.sh PACKAGE_DIR
#
# PACKAGE_DIR holds car-master_1.0.{0,1,2}_amd64.deb (tests/services/
# update_packages.sh makes them). The root is CAR_SYSTEMD_ROOT (default
# /var/cache/car-master-tests/bookworm-systemd); when it is missing the test
# is skipped (status 77) unless CAR_SYSTEMD_BOOTSTRAP=1 asks to make it
# (a few minutes, from Debian's mirror). Its changes go to an overlay that
# is thrown away, so the cached root stays as bootstrapped.
set -uo pipefail
skip() { echo "SKIPPED: $*"; exit 77; }
die() { echo "FAIL: $*" >&2; exit 1; }

pkgs=$(realpath "${1:?usage: test_update_systemd.sh PACKAGE_DIR}")
src=$(cd "$(dirname "$0")/../.." && pwd)
base=${CAR_SYSTEMD_ROOT:-/var/cache/car-master-tests/bookworm-systemd}
id=12010100000001

[ "$(id -u)" = 0 ] || skip "needs root (namespaces, chroot, overlay)"
for tool in unshare nsenter chroot mosquitto mosquitto_sub openssl python3 dpkg-deb; do
  command -v "$tool" > /dev/null || skip "$tool is not installed"
done
unshare --pid --fork --mount true 2> /dev/null || skip "this machine gives no PID and mount namespaces"
if [ ! -x "$base/lib/systemd/systemd" ]; then
  [ "${CAR_SYSTEMD_BOOTSTRAP:-0}" = 1 ] || skip "no bootstrapped root at $base (CAR_SYSTEMD_BOOTSTRAP=1 makes it, a few minutes)"
  command -v debootstrap > /dev/null || skip "debootstrap is not installed"
  mkdir -p "$(dirname "$base")"
  rm -rf "$base.part"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,libmosquitto1,libcjson1,libcurl4,libssl3 \
    bookworm "$base.part" > "$base.log" 2>&1 || skip "debootstrap failed (see $base.log)"
  mv "$base.part" "$base"
fi
for v in 1.0.0 1.0.1 1.0.2; do [ -f "$pkgs/car-master_${v}_amd64.deb" ] || die "no package $v in $pkgs"; done

work=$(mktemp -d /tmp/car_update_systemd.XXXXXX)
pids=()
init_pid=
cgroups=()
cleanup() {
  [ -n "$init_pid" ] && kill -KILL "$init_pid" 2> /dev/null
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
  wait 2> /dev/null
  # The booted systemd made its units' groups inside ours; all empty now.
  for cg in "${cgroups[@]}"; do
    for _ in $(seq 50); do
      find "$cg" -depth -type d -exec rmdir {} \; 2> /dev/null
      [ -d "$cg" ] || break
      sleep 0.1
    done
  done
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
upper=$work/upper
mkdir -p "$root" "$upper" "$work/ow" "$work/www"

# --- This machine's side: a broker, the operator's subscriber, the HTTPS
# settings server and package host (one self-signed certificate for
# 127.0.0.1, which the vehicle trusts as its authority).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
mport=$(free_port)
hport=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$mport" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/host.key" -out "$work/host.crt" 2> /dev/null || die "openssl req"
openssl genpkey -algorithm ed25519 -out "$work/update.key" 2> /dev/null
openssl pkey -in "$work/update.key" -pubout -out "$work/update.pub"

# 1.0.2 never reaches the broker: its executable is started pointing at a
# port where nothing listens (a wrapper around the real one).
cp "$pkgs"/car-master_1.0.{0,1}_amd64.deb "$work/www/"
dpkg-deb -R "$pkgs/car-master_1.0.2_amd64.deb" "$work/bad"
mv "$work/bad/usr/sbin/car_master" "$work/bad/usr/sbin/car_master.real"
printf '#!/bin/sh\nCAR_BROKER_PORT=1 exec /usr/sbin/car_master.real "$@"\n' > "$work/bad/usr/sbin/car_master"
chmod 0755 "$work/bad/usr/sbin/car_master"
(cd "$work/bad" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum > DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/bad" "$work/www/car-master_1.0.2_amd64.deb" > /dev/null || die "repack 1.0.2"
for deb in "$work/www"/*.deb; do
  openssl pkeyutl -sign -inkey "$work/update.key" -rawin -in "$deb" -out "$deb.sig" || die "sign $deb"
done
echo '{"data":{"force_version":"1.0.1"},"errCode":0,"errMsg":"ok"}' > "$work/settings.json"
cat > "$work/host.py" <<'EOF'
import http.server, os, ssl, sys
www, settings, port, cert, key = sys.argv[1:6]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k): super().__init__(*a, directory=www, **k)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = open(settings, "rb").read()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key)
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), H)
s.socket = ctx.wrap_socket(s.socket, server_side=True)
s.serve_forever()
EOF
python3 "$work/host.py" "$work/www" "$work/settings.json" "$hport" "$work/host.crt" "$work/host.key" &
pids+=($!)
listening() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }
for _ in $(seq 100); do listening "$mport" && listening "$hport" && break; sleep 0.1; done
mosquitto_sub -h 127.0.0.1 -p "$mport" -V mqttv5 -t "$id" > "$work/replies" 2>&1 &
pids+=($!)

# --- The vehicle's side, laid into the overlay's upper layer before the
# boot: the stand-ins first on PATH (nothing there reboots or kills), the
# board's library (our stand-in), the home of older packages with the ID, the packages, the
# update key and the host's certificate.
mkdir -p "$upper/usr/local/bin" "$upper/usr/lib/x86_64-linux-gnu" "$upper/home/orangepi/car/master" \
  "$upper/root/pkgs" "$upper/etc/car-master"
cp "$src/tests/standins/standin" "$upper/usr/local/bin/standin"
for name in sudo reboot pkill pgrep su chromium-browser xdotool nmcli iwgetid ping pactl ffplay; do
  ln -s standin "$upper/usr/local/bin/$name"
done
cp "$src/build-standin-amd64/prefix/lib/libwiringPi.so" "$upper/usr/lib/x86_64-linux-gnu/" || die "no stand-in libwiringPi.so"
echo "$id" > "$upper/home/orangepi/car/master/Deviceld.txt"
cp "$pkgs/car-master_1.0.0_amd64.deb" "$upper/root/pkgs/"
install -m 0644 "$work/update.pub" "$work/host.crt" "$upper/etc/car-master/"
cat > "$work/settings" <<EOF
CAR_BROKER_HOST=127.0.0.1
CAR_BROKER_PORT=$mport
CAR_SETTINGS_URL=https://127.0.0.1:$hport/api/v1/device/config
CAR_SETTINGS_CAFILE=/etc/car-master/host.crt
CAR_UPDATE_URL=https://127.0.0.1:$hport
CAR_UPDATE_KEY=/etc/car-master/update.pub
CAR_PAUSE_SCALE=0.1
EOF

# --- Boot: systemd as PID 1 of a new PID namespace, in a mount namespace
# that holds the overlay, its /proc, /sys and a fresh /run. It runs in
# control groups of its own (systemd makes its units' groups below the one
# it starts in), so that the cleanup can take every one it made.
for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  [ -f "$h/cgroup.procs" ] || continue
  case "$h" in
    */systemd) path=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup) ;;
    *) path=$(sed -n 's/^0:://p' /proc/self/cgroup) ;;
  esac
  cg=$h${path%/}/car-update-test.$$
  mkdir "$cg" 2> /dev/null && cgroups+=("$cg")
done
(
for cg in "${cgroups[@]}"; do echo "$BASHPID" > "$cg/cgroup.procs" || exit 98; done
exec unshare --pid --fork --mount --propagation private sh -c '
  root=$0 base=$1 upper=$2 ow=$3
  mount -t overlay overlay -o "lowerdir=$base,upperdir=$upper,workdir=$ow" "$root" || exit 99
  mount -t proc proc "$root/proc" && mount -t sysfs sysfs "$root/sys" && mount -t tmpfs tmpfs "$root/run" &&
    mount -t tmpfs tmpfs "$root/tmp" || exit 99
  exec env -i container=other "$(command -v chroot)" "$root" /lib/systemd/systemd --system' \
  "$root" "$base" "$upper" "$work/ow"
) > "$work/systemd.log" 2>&1 &
unshare_pid=$!
pids+=($unshare_pid)
for _ in $(seq 100); do init_pid=$(ps -o pid= --ppid "$unshare_pid" | tr -d ' '); [ -n "$init_pid" ] && break; sleep 0.1; done
[ -n "$init_pid" ] || die "systemd did not start: $(cat "$work/systemd.log")"
in_root() { nsenter --target "$init_pid" --mount --pid chroot "$root" "$@"; }
state=
for _ in $(seq 120); do
  state=$(in_root systemctl is-system-running 2> /dev/null)
  case "$state" in running|degraded) break ;; esac
  kill -0 "$init_pid" 2> /dev/null || break
  sleep 0.5
done
case "$state" in running|degraded) ;; *) die "systemd did not come up: '$state' $(tail -5 "$work/systemd.log")" ;; esac
echo "systemd up ($state)"

# wait_for <seconds> <what> <command...>
wait_for() {
  local secs=$1 what=$2; shift 2
  for _ in $(seq $((secs * 4))); do "$@" > /dev/null 2>&1 && return 0; sleep 0.25; done
  die "$what not within ${secs}s; replies: $(cat "$work/replies"); update unit: $(in_root journalctl -u car-master-update --no-pager | tail -20)"
}
reply_with() { grep -q "\"version\":\"$1\".*\"state\":\"$2\"" "$work/replies"; }
installed() { [ "$(in_root dpkg-query -W -f '${Version}' car-master 2> /dev/null)" = "$1" ]; }

in_root dpkg -i /root/pkgs/car-master_1.0.0_amd64.deb > "$work/dpkg.log" 2>&1 || die "dpkg -i 1.0.0: $(cat "$work/dpkg.log")"
in_root sh -c 'cat >> /etc/default/car-master' < "$work/settings"
# The board is laid out as older packages left it: the install moved its ID
# into the root-only home.
[ "$(in_root cat /var/lib/car-master/Deviceld.txt)" = "$id" ] || die "the ID was not moved: $(cat "$work/dpkg.log")"
[ "$(in_root cat /var/lib/car-master/version.conf)" = 1.0.0 ] || die "the version file does not say 1.0.0"
in_root systemctl enable --now car-master.service > /dev/null 2>&1 || die "cannot start car-master"

# --- 1.0.1: fetched, verified, installed at rest through the update unit,
# the service restarted (with its rest mode), healthy and kept.
wait_for 180 "1.0.1 healthy" reply_with 1.0.1 healthy
installed 1.0.1 || die "dpkg does not have 1.0.1"
[ "$(in_root cat /var/lib/car-master/version.conf)" = 1.0.1 ] || die "the version file does not say 1.0.1"
wait_for 30 "the update unit's verdict" sh -c "nsenter --target $init_pid --mount --pid chroot $root journalctl -u car-master-update --no-pager | grep -q '1.0.1 is healthy and kept'"
in_root journalctl -u car-master --no-pager | grep -q 'car_master --rest: model 101 at rest' \
  || die "the restart did not run the rest mode"
for s in downloading verified "waiting for rest" installing; do reply_with 1.0.1 "$s" || die "no reply '$s' for 1.0.1"; done
echo "1.0.1 taken and kept"

# --- 1.0.2: never reaches the broker, rolled back to 1.0.1, not retried.
echo '{"data":{"force_version":"1.0.2"},"errCode":0,"errMsg":"ok"}' > "$work/settings.json"
in_root systemctl restart car-master.service
wait_for 240 "1.0.2 rolled back" reply_with 1.0.2 "rolled back"
installed 1.0.1 || die "dpkg does not have 1.0.1 back"
[ "$(in_root cat /var/lib/car-master/update/failed)" = 1.0.2 ] || die "1.0.2 is not recorded as failed"
wait_for 30 "1.0.2 refused as failed" reply_with 1.0.2 refused
grep -q '"state":"refused","reason":"recorded as failed on this vehicle"' "$work/replies" || die "refused for another reason"
echo "1.0.2 rolled back and not retried"
echo "update under systemd: passed"
