#!/bin/bash
# Both units' sandboxes under a real systemd (tests/package/systemd_lab.sh):
# the package installed with real dpkg, the exposure systemd-analyze gives
# each unit in the booted systemd held to 3.0, and every feature still
# working inside the sandbox: heartbeats, a drive that moves the pins, a
# Wi-Fi change with its reboot, a reboot request, audio, and the camera page
# opened as the desktop user outside the sandbox. The fleet update through
# the sandboxed update unit is test_update_systemd.sh's.
#
#   tests/package/test_sandbox_systemd.sh PACKAGE
set -uo pipefail
. "$(dirname "$0")/systemd_lab.sh"
deb=$(realpath "${1:?usage: test_sandbox_systemd.sh PACKAGE}")
id=12010100000001
max_exposure=3.0
lab_start sandbox

# --- This machine's side: a broker and the operator's subscriber.
mport=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$mport" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do listening "$mport" && break; sleep 0.1; done
mosquitto_sub -h 127.0.0.1 -p "$mport" -V mqttv5 -v -t "dev2app/$id" -t "$id" > "$work/heard" 2>&1 &
pids+=($!)
publish() { mosquitto_pub -h 127.0.0.1 -p "$mport" -V mqttv5 -t "app2dev/$id" -m "$1"; }

# --- The vehicle's side: the stand-ins first on PATH (nothing there reboots
# or kills), the board's library (our stand-in), the state with the ID. The
# camera browser is a script of its own that says who ran it: it runs in the
# desktop user's transient unit, where no stand-in log reaches.
lab_standins sudo reboot pkill pgrep su xdotool nmcli iwgetid ping pactl ffplay
cat > "$upper/usr/local/bin/chromium-browser" <<'SH'
#!/bin/sh
echo "$(id -un) $*" >> /var/tmp/camera-page
exec sleep 600
SH
chmod 0755 "$upper/usr/local/bin/chromium-browser"
mkdir -p "$upper/usr/lib/x86_64-linux-gnu" "$upper/var/lib/car-master" "$upper/root"
cp "$lab_src/build-standin-amd64/prefix/lib/libwiringPi.so" "$upper/usr/lib/x86_64-linux-gnu/" || die "no stand-in libwiringPi.so"
echo "$id" > "$upper/var/lib/car-master/Deviceld.txt"
cp "$deb" "$upper/root/car-master.deb"
cat > "$work/settings" <<EOF2
CAR_BROKER_HOST=127.0.0.1
CAR_BROKER_PORT=$mport
CAR_SETTINGS_URL=http://127.0.0.1:1/api/v1/device/config
CAR_PAUSE_SCALE=0.1
CAR_GPIO_TRACE=/var/lib/car-master/gpio.trace
CAR_STANDIN_LOG=/var/lib/car-master/standin.log
EOF2

lab_boot
lab_fail_details() {
  echo "heard: $(tail -3 "$work/heard")"
  echo "programs: $(in_root cat /var/lib/car-master/standin.log 2> /dev/null | tail -10)"
  echo "journal: $(in_root journalctl -u car-master --no-pager | tail -15)"
}
in_root useradd -m orangepi || die "useradd"
in_root dpkg -i /root/car-master.deb > "$work/dpkg.log" 2>&1 || die "dpkg -i: $(cat "$work/dpkg.log")"
in_root sh -c 'cat >> /etc/default/car-master' < "$work/settings"

# --- The exposure of both units, as the booted systemd reckons it.
for unit in car-master.service car-master-update.service; do
  line=$(in_root systemd-analyze security "$unit" 2> /dev/null | grep 'Overall exposure level')
  level=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<< "$line")
  [ -n "$level" ] || die "no exposure level for $unit: $line"
  echo "$unit: exposure $level"
  awk -v l="$level" -v m="$max_exposure" 'BEGIN { exit !(l <= m) }' || die "$unit: exposure $level above $max_exposure"
done

in_root systemctl enable --now car-master.service > /dev/null 2>&1 || die "cannot start car-master"
heard() { grep -q "$1" "$work/heard"; }
ran() { in_root grep -qE "$1" /var/lib/car-master/standin.log; }

# --- Heartbeats, and a drive that moves the pins (and the watchdog's stop).
wait_for 60 "a heartbeat" heard "^dev2app/$id .*\"message_type\":1"
writes() { in_root grep -c 'Write' /var/lib/car-master/gpio.trace; }
before=$(writes)
for _ in $(seq 5); do
  publish '{"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":120},"pin_setctrl":{"pin":0,"val":0}}}'
  sleep 0.1
done
wait_for 10 "the drive's writes" sh -c "[ \$(nsenter --target $init_pid --mount --pid chroot $root grep -c Write /var/lib/car-master/gpio.trace) -gt $before ]"
echo "drives"

# --- The camera page: as the desktop user, in a unit of its own, outside the sandbox.
wait_for 30 "the camera page" in_root grep -q "^orangepi .*--use-fake-ui-for-media-stream .*video?dev=$id" /var/tmp/camera-page
echo "camera page opened as the desktop user"

# --- Audio, as root without sudo (which refuses under no-new-privileges).
publish '{"head":{"message_type":2001},"body":{"audioLink":"http://127.0.0.1:1/a.mp3","key":"k1","status":0,"volume":0.8}}'
wait_for 30 "the player" ran $'^ffplay\t'
ran $'^sudo\t' && die "sudo was run inside the sandbox"
wait_for 30 "the audio reply" heard "\"message_type\":3001"
echo "audio played"

# --- A Wi-Fi change, then its reboot; and a reboot request.
publish '{"head":{"message_type":2004},"body":{"wifi_ssid":"home","wifi_password":"secret"}}'
wait_for 60 "the Wi-Fi join" ran $'^nmcli\t.*connect\thome'
wait_for 60 "the reboot after the Wi-Fi change" ran $'^reboot$'
in_root sh -c ': > /var/lib/car-master/standin.log'
publish '{"head":{"message_type":2011},"body":{}}'
wait_for 30 "the reboot request" ran $'^reboot$'
ran $'^sudo\t' && die "sudo was run inside the sandbox"
echo "Wi-Fi change and reboot"

in_root systemctl is-active --quiet car-master.service || die "the controller is not running any more"
echo "sandbox under systemd: passed"
