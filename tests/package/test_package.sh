#!/bin/bash
# The Debian package as the vehicle gets it. Installs it with dpkg into a
# throw-away root (never onto this machine) and checks the files and their
# modes, the unit's key lines and systemd's verdict on the unit, that a
# reinstall or an update keeps a changed settings file and a removal takes
# only what is the package's, the maintainer scripts' systemctl calls, and that the declared
# dependencies cover every library the executable needs.
#
#   tests/package/test_package.sh build-board-amd64/car-master_1.0.0_amd64.deb
set -uo pipefail
deb=$(realpath "$1")
arch=$(dpkg-deb -f "$deb" Architecture)
work=$(mktemp -d /tmp/car_package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }

unit=lib/systemd/system/car-master.service
update_unit=lib/systemd/system/car-master-update.service
cache=var/lib/car-master/update
settings=etc/default/car-master

# --- Contents: exactly the four files, root-owned, with their modes.
listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
want=$(sort <<EOF
-rw------- root/root ./$settings
-rw-r--r-- root/root ./$unit
-rw-r--r-- root/root ./$update_unit
-rwxr-xr-x root/root ./usr/sbin/car_master
EOF
)
[ "$listing" = "$want" ] || fail "package contents: got
$listing
want
$want"

mkdir -p "$work/control"
dpkg-deb -e "$deb" "$work/control"
check "the settings file is a conffile" grep -qx "/$settings" "$work/control/conffiles"
check "the package is named car-master" test "$(dpkg-deb -f "$deb" Package)" = car-master

# --- The unit's key lines.
dpkg-deb --fsys-tarfile "$deb" | tar -x -O "./$unit" > "$work/unit"
for line in \
    "After=network-online.target" "Wants=network-online.target" "StartLimitIntervalSec=0" \
    "User=root" "EnvironmentFile=-/etc/default/car-master" "ExecStart=/usr/sbin/car_master" \
    "ExecStopPost=/usr/sbin/car_master --rest" "Restart=always" "WantedBy=multi-user.target" \
    "StateDirectory=car-master" "StateDirectoryMode=0755"; do
  check "unit line $line" grep -qx "$line" "$work/unit"
done
# The update unit: a one-shot run of the installer, on the same settings,
# started only by the controller (no [Install]: never at boot).
dpkg-deb --fsys-tarfile "$deb" | tar -x -O "./$update_unit" > "$work/update_unit"
for line in "Type=oneshot" "User=root" "EnvironmentFile=-/etc/default/car-master" \
    "ExecStart=/usr/sbin/car_master --update-install"; do
  check "update unit line $line" grep -qx "$line" "$work/update_unit"
done
check "the update unit is never started at boot" sh -c "! grep -q '^WantedBy=' '$work/update_unit'"
check "the cache folder is root's alone in the package" \
  sh -c "dpkg-deb -c '$deb' | grep -q '^drwx------ root/root .* ./$cache/\$'"
restart_sec=$(sed -n 's/^RestartSec=\([0-9]*\)$/\1/p' "$work/unit")
check "a short restart pause (RestartSec=$restart_sec)" test -n "$restart_sec" -a "${restart_sec:-99}" -le 5

# --- The settings file is the one whose defaults the unit tests check
# against the program's (Settings.ShippedSettingsFileShowsTheProgramsOwnDefaults).
dpkg-deb --fsys-tarfile "$deb" | tar -x -O "./$settings" > "$work/settings"
check "the packaged settings file is deploy/car-master.default" \
  cmp -s "$work/settings" "$(dirname "$0")/../../deploy/car-master.default"

# --- Install into a throw-away root with its own dpkg database.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
[ "$arch" = "$(dpkg --print-architecture)" ] || dpkg --root="$root" --add-architecture "$arch"
# The root has no libraries, so the dependencies cannot be met there; the
# maintainer scripts run outside it with DPKG_ROOT set, and touch no systemd.
in_root() {
  dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null "$@" > "$work/dpkg.log" 2>&1 \
    || { grep -v "depends on\|is not installed\|dependency problems" "$work/dpkg.log" >&2; return 1; }
}
# A board of the older packages' layout: its state in the desktop user's
# folder, with links another user planted beside it. postinst moves the
# regular files into the root-only home and writes nothing through a link;
# links planted in the new home (as nobody but root could) are not followed
# either. The move is the controller's own code: only where it runs here.
home=var/lib/car-master
old=home/orangepi/car/master
mkdir -p "$root/$home" "$root/$old/deviceback" "$root/$old/log" "$root/$old/blackbox"
chmod 0755 "$root/$home"
printf 'keep\n' > "$work/victim"
chmod 0600 "$work/victim"
ln -s "$work/victim" "$root/$home/version.conf.new"
ln -s "$work/victim" "$root/$home/version.conf"
# The executable needs the board's libwiringPi.so, which only the board has:
# here the stand-in one the package was built against.
standin_lib=$(dirname "$deb")/../build-standin-$arch/prefix/lib
if [ -d "$standin_lib" ]; then
  LD_LIBRARY_PATH=$(realpath "$standin_lib")
  export LD_LIBRARY_PATH
fi
dpkg-deb --fsys-tarfile "$deb" | tar -x -O ./usr/sbin/car_master > "$work/car_master"
chmod 0755 "$work/car_master"
runs_here=false
"$work/car_master" --models > /dev/null 2>&1 && runs_here=true
if $runs_here; then
  echo 12020300000001 > "$root/$old/Deviceld.txt"
  echo 0.9.0 > "$root/$old/version.conf"
  printf 'SSID=home\nPASSWORD=pw\n' > "$root/$old/device_wifi.conf"
  echo 12010100000001 > "$root/$old/deviceback/Deviceld.txt.202601010000"
  echo "older log" > "$root/$old/log/log.log.1"
  echo "the log" > "$root/$old/log/log.log"
  head -c 65536 /dev/zero > "$root/$old/blackbox/ring.bin"
  ln -s "$work/victim" "$root/$old/log/log.log.2"
  ln "$work/victim" "$root/$old/deviceback/Deviceld.txt.202601020000"
else
  echo "SKIP: the move of an older board's state: the $arch executable does not run here"
fi
check "dpkg installs the package" in_root -i "$deb"
cp "$work/dpkg.log" "$work/install.log"
check "postinst writes the package's version into the version file" \
  test "$(cat "$root/$home/version.conf" 2>/dev/null)" = "$(dpkg-deb -f "$deb" Version)"
check "the version file is 644 ($(stat -c %a "$root/$home/version.conf" 2>/dev/null))" \
  test "$(stat -c %a "$root/$home/version.conf" 2>/dev/null)" = 644
check "the version file is a file of its own, not the link planted there" test ! -L "$root/$home/version.conf"
check "nothing was written through a planted link ($(stat -c %a "$work/victim"): $(cat "$work/victim"))" \
  test "$(cat "$work/victim"):$(stat -c %a "$work/victim")" = "keep:600"
if $runs_here; then
  check "postinst says it moved the state" grep -q "moved the vehicle's state from $root/$old to $root/$home" "$work/install.log"
  for f in Deviceld.txt:644 device_wifi.conf:600 deviceback/Deviceld.txt.202601010000:644 log/log.log:644 \
      log/log.log.1:644 blackbox/ring.bin:600; do
    name=${f%:*}
    check "$name moved whole, mode ${f#*:}, root's" test "$(stat -c '%a %U' "$root/$home/$name" 2>/dev/null)" = "${f#*:} root" -a \
      ! -L "$root/$home/$name" -a ! -e "$root/$old/$name"
  done
  check "the moved ID is the board's" test "$(cat "$root/$home/Deviceld.txt")" = 12020300000001
  check "the planted link is not moved, with a line" grep -q "not moved: $root/$old/log/log.log.2: a symbolic link" "$work/install.log"
  check "the hard link is not moved, with a line" grep -q "not moved: .*Deviceld.txt.202601020000: a file with other names" "$work/install.log"
  check "nothing in the new home is a link or another file's copy" \
    test ! -e "$root/$home/log/log.log.2" -a ! -e "$root/$home/deviceback/Deviceld.txt.202601020000"
fi
rm -rf "${root:?}/home"
# CAR_HOME naming a folder another user could change: the version file is
# not written there, with a line saying why; the install goes on.
mkdir -p "$root/shared/home"
chmod 0777 "$root/shared"
echo "CAR_HOME=/shared/home" >> "$root/$settings"
check "dpkg installs with a shared home" in_root -i "$deb"
check "postinst refuses the shared home, with a line" \
  grep -q "version file not written: $root/shared is writable by its group or others" "$work/dpkg.log"
check "postinst writes nothing into the shared home" test -z "$(ls -A "$root/shared/home")"
sed -i '/^CAR_HOME=/d' "$root/$settings"
rm -rf "${root:?}/shared"
mode_of() { stat -c '%a %U:%G' "$root/$1" 2>/dev/null; }
check "installed home is 755 root:root ($(mode_of $home))" test "$(mode_of $home)" = "755 root:root"
check "installed settings file is 600 root:root ($(mode_of $settings))" test "$(mode_of $settings)" = "600 root:root"
check "installed executable is 755 root:root ($(mode_of usr/sbin/car_master))" test "$(mode_of usr/sbin/car_master)" = "755 root:root"
check "installed unit is 644 root:root ($(mode_of $unit))" test "$(mode_of $unit)" = "644 root:root"
check "installed update unit is 644 root:root ($(mode_of $update_unit))" test "$(mode_of $update_unit)" = "644 root:root"
check "installed cache folder is 700 root:root ($(mode_of $cache))" test "$(mode_of $cache)" = "700 root:root"

# systemd's own check of the unit, inside the root. The root has no systemd,
# so the standard targets the unit orders itself against are copied in.
cp /lib/systemd/system/*.target "$root/lib/systemd/system/"
verdict=$(systemd-analyze verify --root="$root" "/$unit" "/$update_unit" 2>&1)
rc=$?
check "systemd-analyze verify passes without a remark: $verdict" test $rc -eq 0 -a -z "$verdict"
# Both units sandboxed: systemd's own reckoning of their exposure, at most 3.0
# (on its scale of 100 here); the booted one is test_sandbox_systemd.sh's.
for u in "$unit" "$update_unit"; do
  exposure=$(systemd-analyze security --offline=true --root="$root" "/$u" 2>&1 | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  check "$(basename "$u")'s exposure is at most 3.0 ($exposure)" \
    sh -c 'systemd-analyze security --offline=true --threshold=30 --root="$0" "/$1" > /dev/null 2>&1' "$root" "$u"
done

# An operator's change survives a reinstall (an update of the same file).
echo "CAR_BROKER_HOST=10.1.2.3" >> "$root/$settings"
changed=$(sha256sum < "$root/$settings")
check "dpkg reinstalls the package" in_root -i "$deb"
check "reinstall keeps the changed settings file" test "$(sha256sum < "$root/$settings")" = "$changed"
check "reinstall keeps the settings file 600" test "$(mode_of $settings)" = "600 root:root"

# An update whose own settings file changed too (a new setting) keeps the
# operator's file, as docs/updates.md's update line asks (--force-confold), and
# puts the new one beside it.
mkdir -p "$work/next"
dpkg-deb -R "$deb" "$work/next/tree"
echo "#CAR_NEW_SETTING=1" >> "$work/next/tree/$settings"
sed -i 's/^Version: .*/&+next1/' "$work/next/tree/DEBIAN/control"
(cd "$work/next/tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | xargs -0 md5sum > DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/next/tree" "$work/next/next.deb" > /dev/null
check "dpkg updates the package" in_root --force-confold -i "$work/next/next.deb"
check "update keeps the changed settings file" test "$(sha256sum < "$root/$settings")" = "$changed"
check "update puts the new settings file beside it" grep -q '^#CAR_NEW_SETTING=1' "$root/$settings.dpkg-dist"
rm -f "$root/$settings.dpkg-dist"

# Removal takes the executable and the unit, keeps the settings; purge takes all.
check "dpkg removes the package" in_root -r car-master
check "removal takes the executable" test ! -e "$root/usr/sbin/car_master"
check "removal takes the unit" test ! -e "$root/$unit"
check "removal keeps the changed settings file" test "$(sha256sum < "$root/$settings" 2>/dev/null)" = "$changed"
check "dpkg purges the package" in_root -P car-master
check "purge takes the settings file" test ! -e "$root/$settings"
check "purge takes the update cache" test ! -e "$root/$cache"
check "purge keeps the vehicle's own state in the home" test -e "$root/$home/Deviceld.txt" -o "$runs_here" = false

# --- Maintainer scripts: what they ask of systemd. Each runs in a mount
# namespace of its own with an empty /run (with or without the directory that
# says systemd runs) and a recording systemctl first on PATH, so this
# machine's services are never touched.
mkdir -p "$work/bin"
cat > "$work/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >> "$CALLS"
EOF
chmod +x "$work/bin/systemctl"
# script_calls <systemd runs: yes|no> <DPKG_ROOT> <script> <args...>
script_calls() {
  local running=$1 dpkg_root=$2 script=$3; shift 3
  : > "$work/calls"
  unshare -m sh -c '
    mount -t tmpfs tmpfs /run || exit 99
    mount -t tmpfs tmpfs /home || exit 99
    [ "$0" = yes ] && mkdir -p /run/systemd/system
    exec "$@"' "$running" \
    env PATH="$work/bin:$PATH" CALLS="$work/calls" DPKG_ROOT="$dpkg_root" "$work/control/$script" "$@" \
    || echo "exit status $?" >> "$work/calls"
  paste -sd ';' "$work/calls"
}
while IFS='|' read -r running dpkg_root script args want; do
  got=$(script_calls "$running" "$dpkg_root" "$script" $args)
  [ "$got" = "$want" ] || fail "$script $args (systemd runs: $running, DPKG_ROOT '$dpkg_root'): got '$got', want '$want'"
done <<EOF
yes||postinst|configure|daemon-reload;try-restart car-master.service
yes||postinst|configure 1.0.0|daemon-reload;try-restart car-master.service
yes||prerm|remove|disable --now car-master.service
yes||prerm|upgrade 1.0.0|
yes||postrm|remove|daemon-reload
yes||postrm|upgrade 1.0.0|
no||postinst|configure|
no||prerm|remove|
yes|/srv/root|postinst|configure|
yes|/srv/root|prerm|remove|
EOF

# --- Every library the executable needs is declared, but the board's own.
dpkg-deb --fsys-tarfile "$deb" | tar -x -O ./usr/sbin/car_master > "$work/car_master"
depends=$(dpkg-deb -f "$deb" Depends)
depend_names=$(sed 's/ ([^)]*)//g; s/, */\n/g' <<< "$depends")
triplet=$([ "$arch" = arm64 ] && echo aarch64-linux-gnu || echo x86_64-linux-gnu)
for lib in $(readelf -d "$work/car_master" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  [ "$lib" = libwiringPi.so ] && continue
  owner=$(dpkg -S "*/$triplet/$lib" 2>/dev/null | head -n1 | cut -d: -f1)
  if [ -z "$owner" ]; then
    fail "no installed package of this machine has $lib for $arch"
  elif ! grep -qxF "$owner" <<< "$depend_names"; then
    fail "$lib comes from $owner, which Depends does not name: $depends"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "package test of $(basename "$deb"): $failures failure(s)" >&2
  exit 1
fi
echo "package test of $(basename "$deb"): passed"
