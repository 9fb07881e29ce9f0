#!/bin/bash
# The whole fleet update under a real systemd, once: a Debian root
# (debootstrap, kept in a cache folder between runs) booted with systemd as
# PID 1 in a PID and mount namespace of its own, on this machine's loopback
# network. The 1.0.0 package is installed there with real dpkg, the
# vehicle takes 1.0.1 through its own update unit (real dpkg, real restart,
# real ExecStopPost rest mode) and keeps it, then a 1.0.2 that never reaches
# the broker is rolled back to 1.0.1 and recorded as failed; a 1.0.3 that
# crashes some seconds after every start is rolled back at its restart
# (healthy means heartbeats without a restart for the stable window), and a
# 1.0.4 whose installer is killed inside dpkg is finished by the update
# unit's own restart and kept. The later versions are picked up while the
# vehicle runs, on the operator's request (2013). The broker, the settings
# server and the package host run on this machine's side.
#
#   tests/package/test_update_systemd.sh PACKAGE_DIR
#
# PACKAGE_DIR holds car-master_1.0.{0,1,2}_amd64.deb (tests/services/
# update_packages.sh makes them). The booted root: tests/package/systemd_lab.sh.
set -uo pipefail
. "$(dirname "$0")/systemd_lab.sh"

pkgs=$(realpath "${1:?usage: test_update_systemd.sh PACKAGE_DIR}")
id=12010100000001

lab_start update_systemd
for v in 1.0.0 1.0.1 1.0.2; do [ -f "$pkgs/car-master_${v}_amd64.deb" ] || die "no package $v in $pkgs"; done
mkdir -p "$work/www"

# --- This machine's side: a broker, the operator's subscriber, the HTTPS
# settings server and package host (one self-signed certificate for
# 127.0.0.1, which the vehicle trusts as its authority).
mport=$(free_port)
hport=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$mport" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/host.key" -out "$work/host.crt" 2> /dev/null || die "openssl req"
openssl genpkey -algorithm ed25519 -out "$work/update.key" 2> /dev/null
openssl pkey -in "$work/update.key" -pubout -out "$work/update.pub"

cp "$pkgs"/car-master_1.0.{0,1}_amd64.deb "$work/www/"
# repack <version> <the controller's start> [<postinst's first line>]: the
# 1.0.2 package under another version, its executable wrapped (every other
# use, --rest and --update-install, runs the real one as it comes).
repack() {
  local v=$1 start=$2 hold=${3:-} tree=$work/tree-$1
  dpkg-deb -R "$pkgs/car-master_1.0.2_amd64.deb" "$tree"
  sed -i "s/^Version: .*/Version: $v/" "$tree/DEBIAN/control"
  sed -i "s/^version=.*/version=$v/" "$tree/DEBIAN/postinst"
  if [ -n "$hold" ]; then sed -i "2i $hold" "$tree/DEBIAN/postinst"; fi
  mv "$tree/usr/sbin/car_master" "$tree/usr/sbin/car_master.real"
  printf '#!/bin/sh\n[ $# -eq 0 ] || exec /usr/sbin/car_master.real "$@"\n%s\n' "$start" > "$tree/usr/sbin/car_master"
  chmod 0755 "$tree/usr/sbin/car_master"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum > DEBIAN/md5sums)
  dpkg-deb --root-owner-group -b "$tree" "$work/www/car-master_${v}_amd64.deb" > /dev/null || die "repack $v"
}
# 1.0.2 never reaches the broker: started pointing at a port where nothing listens.
repack 1.0.2 'CAR_BROKER_PORT=1 exec /usr/sbin/car_master.real'
# 1.0.3 connects, sends heartbeats and crashes 8 s after every start.
repack 1.0.3 '(sleep 8; kill -SEGV $$) & exec /usr/sbin/car_master.real'
# 1.0.4 is sound; its postinst hangs while /run/car-hold-dpkg exists, so
# that its installer can be killed inside dpkg.
repack 1.0.4 'exec /usr/sbin/car_master.real' \
  'if [ -e /run/car-hold-dpkg ]; then touch /run/car-in-dpkg; sleep 600; fi'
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
for _ in $(seq 100); do listening "$mport" && listening "$hport" && break; sleep 0.1; done
mosquitto_sub -h 127.0.0.1 -p "$mport" -V mqttv5 -t "$id" > "$work/replies" 2>&1 &
pids+=($!)

# --- The vehicle's side, laid into the overlay's upper layer before the
# boot: the stand-ins first on PATH (nothing there reboots or kills), the
# board's library (our stand-in), the home of older packages with the ID, the packages, the
# update key and the host's certificate.
mkdir -p "$upper/usr/lib/x86_64-linux-gnu" "$upper/home/orangepi/car/master" "$upper/root/pkgs" "$upper/etc/car-master"
lab_standins sudo reboot pkill pgrep su chromium-browser xdotool nmcli iwgetid ping pactl ffplay
cp "$lab_src/build-standin-amd64/prefix/lib/libwiringPi.so" "$upper/usr/lib/x86_64-linux-gnu/" || die "no stand-in libwiringPi.so"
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
CAR_PAUSE_SCALE=0.05
EOF

lab_boot

lab_fail_details() {
  echo "replies: $(cat "$work/replies"); update unit: $(in_root journalctl -u car-master-update --no-pager | tail -20)"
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

# --- 1.0.3: named while the vehicle runs and picked up on request (2013);
# it connects and crashes after its start, and the restart systemd gives it
# rolls it back before the stable window ends.
ask_now() {
  echo "{\"data\":{\"force_version\":\"$1\"},\"errCode\":0,\"errMsg\":\"ok\"}" > "$work/settings.json"
  mosquitto_pub -h 127.0.0.1 -p "$mport" -t "app2dev/$id" -m '{"head":{"message_type":2013},"body":{}}'
}
ask_now 1.0.3
wait_for 60 "1.0.3 installing" reply_with 1.0.3 installing
t0=$(date +%s%N)
wait_for 120 "1.0.3 rolled back" reply_with 1.0.3 "rolled back"
t1=$(date +%s%N)
installed 1.0.1 || die "dpkg does not have 1.0.1 back after 1.0.3"
grep -q '"version":"1.0.3".*"state":"rolled back","reason":"it restarted [0-9]* s into its trial without being stopped' \
  "$work/replies" || die "1.0.3 rolled back for another reason: $(grep 1.0.3 "$work/replies" | tail -2)"
reply_with 1.0.3 healthy && die "1.0.3 was called healthy"
in_root grep -qx 1.0.3 /var/lib/car-master/update/failed || die "1.0.3 is not recorded as failed"
echo "1.0.3 (crashes 8 s after each start) rolled back $(( (t1 - t0) / 1000000 )) ms after its install began"

# --- 1.0.4: its installer killed inside dpkg (half-configured); the update
# unit starts again by itself, finishes the install and keeps it.
in_root touch /run/car-hold-dpkg
ask_now 1.0.4
wait_for 90 "1.0.4's postinst" in_root test -e /run/car-in-dpkg
status=$(in_root dpkg-query -W -f '${Status}' car-master)
[ "$status" = "install ok half-configured" ] || die "dpkg is not half-configured: $status"
in_root rm -f /run/car-hold-dpkg
in_root systemctl kill --signal=KILL car-master-update.service
wait_for 120 "1.0.4 healthy" reply_with 1.0.4 healthy
installed 1.0.4 || die "dpkg does not have 1.0.4"
status=$(in_root dpkg-query -W -f '${Status}' car-master)
[ "$status" = "install ok installed" ] || die "dpkg did not finish 1.0.4: $status"
wait_for 30 "the update unit's verdict on 1.0.4" sh -c "nsenter --target $init_pid --mount --pid chroot $root journalctl -u car-master-update --no-pager | grep -q '1.0.4 is healthy and kept'"
in_root journalctl -u car-master-update --no-pager | grep -q 'finishing the install of 1.0.4' || die "the install was not finished"
echo "1.0.4 killed inside dpkg, finished and kept"
echo "update under systemd: passed"
