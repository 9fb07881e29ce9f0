# Sourced by the tests that run the package under a real systemd: a Debian
# root (debootstrap, kept in a cache folder between runs) booted with systemd
# as PID 1 in a PID and mount namespace of its own, on this machine's
# loopback network. Its changes go to an overlay that is thrown away, so the
# cached root stays as bootstrapped.
#
# The root is CAR_SYSTEMD_ROOT (default /var/cache/car-master-tests/
# bookworm-systemd); when it is missing the test is skipped (status 77)
# unless CAR_SYSTEMD_BOOTSTRAP=1 asks to make it (a few minutes, from
# Debian's mirror).
#
#   lab_start NAME            checks, bootstrap, $work, $root, $upper, cleanup
#   lab_standins NAME...      the stand-ins of tests/standins first on PATH in the root
#   lab_boot                  systemd up; then in_root CMD... runs in the root
#   wait_for SECS WHAT CMD... until CMD succeeds, or the test fails
#   lab_fail_details          what wait_for prints when it gives up (override)
skip() { echo "SKIPPED: $*"; exit 77; }
die() { echo "FAIL: $*" >&2; exit 1; }

lab_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
lab_base=${CAR_SYSTEMD_ROOT:-/var/cache/car-master-tests/bookworm-systemd}

lab_start() {
  local name=$1
  [ "$(id -u)" = 0 ] || skip "needs root (namespaces, chroot, overlay)"
  for tool in unshare nsenter chroot mosquitto mosquitto_sub openssl python3 dpkg-deb; do
    command -v "$tool" > /dev/null || skip "$tool is not installed"
  done
  unshare --pid --fork --mount true 2> /dev/null || skip "this machine gives no PID and mount namespaces"
  if [ ! -x "$lab_base/lib/systemd/systemd" ]; then
    [ "${CAR_SYSTEMD_BOOTSTRAP:-0}" = 1 ] || skip "no bootstrapped root at $lab_base (CAR_SYSTEMD_BOOTSTRAP=1 makes it, a few minutes)"
    command -v debootstrap > /dev/null || skip "debootstrap is not installed"
    mkdir -p "$(dirname "$lab_base")"
    rm -rf "$lab_base.part"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,libmosquitto1,libcjson1,libcurl4,libssl3 \
      bookworm "$lab_base.part" > "$lab_base.log" 2>&1 || skip "debootstrap failed (see $lab_base.log)"
    mv "$lab_base.part" "$lab_base"
  fi
  work=$(mktemp -d "/tmp/car_$name.XXXXXX")
  pids=()
  init_pid=
  cgroups=()
  lab_name=$name
  trap lab_cleanup EXIT
  root=$work/root
  upper=$work/upper
  mkdir -p "$root" "$upper" "$work/ow"
}

lab_cleanup() {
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

lab_standins() {
  mkdir -p "$upper/usr/local/bin"
  cp "$lab_src/tests/standins/standin" "$upper/usr/local/bin/standin"
  for name in "$@"; do ln -sf standin "$upper/usr/local/bin/$name"; done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2> /dev/null; }

# systemd as PID 1 of a new PID namespace, in a mount namespace that holds
# the overlay, its /proc, /sys and a fresh /run. It runs in control groups of
# its own (systemd makes its units' groups below the one it starts in), so
# that the cleanup can take every one it made.
lab_boot() {
  local h path cg unshare_pid state
  for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -f "$h/cgroup.procs" ] || continue
    case "$h" in
      */systemd) path=$(sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup) ;;
      *) path=$(sed -n 's/^0:://p' /proc/self/cgroup) ;;
    esac
    cg=$h${path%/}/car-$lab_name-test.$$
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
    "$root" "$lab_base" "$upper" "$work/ow"
  ) > "$work/systemd.log" 2>&1 &
  unshare_pid=$!
  pids+=($unshare_pid)
  for _ in $(seq 100); do init_pid=$(ps -o pid= --ppid "$unshare_pid" | tr -d ' '); [ -n "$init_pid" ] && break; sleep 0.1; done
  [ -n "$init_pid" ] || die "systemd did not start: $(cat "$work/systemd.log")"
  state=
  for _ in $(seq 120); do
    state=$(in_root systemctl is-system-running 2> /dev/null)
    case "$state" in running|degraded) break ;; esac
    kill -0 "$init_pid" 2> /dev/null || break
    sleep 0.5
  done
  case "$state" in running|degraded) ;; *) die "systemd did not come up: '$state' $(tail -5 "$work/systemd.log")" ;; esac
  echo "systemd up ($state)"
}

in_root() { nsenter --target "$init_pid" --mount --pid chroot "$root" "$@"; }

lab_fail_details() { :; }

wait_for() {
  local secs=$1 what=$2; shift 2
  for _ in $(seq $((secs * 4))); do "$@" > /dev/null 2>&1 && return 0; sleep 0.25; done
  die "$what not within ${secs}s; $(lab_fail_details)"
}
