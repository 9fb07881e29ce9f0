# Sourced by scripts/test and scripts/demo: installs what is missing from
# Debian's packages when run as root, otherwise names the exact packages.
#
#   car_install_deps [package ...]     (default: $CAR_PACKAGES)

# Building, the demo and the native tests (clang: the fuzzers; openssl and
# socat: the TLS tests make their certificates and an HTTPS front; iproute2
# and nftables: the link tests put the vehicle behind a bad network;
# ejabberd: the cluster tests run two nodes of a real MQTT cluster).
CAR_PACKAGES="cmake ninja-build g++ pkg-config libmosquitto-dev libcjson-dev libcurl4-openssl-dev libssl-dev libgtest-dev mosquitto mosquitto-clients clang libclang-rt-14-dev python3 openssl socat iproute2 nftables ejabberd"
# scripts/test also builds for the board: the package test (systemd-analyze,
# unshare, readelf) and the arm64 cross-build with its tests under emulation
# (the cross compiler, qemu-user, the target's libraries through multiarch).
CAR_BOARD_PACKAGES="systemd util-linux binutils g++-aarch64-linux-gnu qemu-user libstdc++6:arm64 libmosquitto-dev:arm64 libcjson-dev:arm64 libcurl4-openssl-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64"
# The browser tests drive a real headless Chromium through its WebDriver
# server (tests/support/webdriver); without them those tests are skipped.
CAR_PAGE_PACKAGES="chromium chromium-driver"

car_missing_packages() {
  local missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  echo "$missing"
}

car_install_deps() {
  local missing
  if [ $# -eq 0 ]; then set -- $CAR_PACKAGES; fi
  missing=$(car_missing_packages "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    case "$missing" in
      *:arm64*) dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64 ;;
    esac
    apt-get update -qq >/dev/null || true
    apt-get install -y -qq $missing >/dev/null
  else
    echo "missing packages; install them with:" >&2
    case "$missing" in
      *:arm64*) echo "  sudo dpkg --add-architecture arm64 && sudo apt-get update" >&2 ;;
    esac
    echo "  sudo apt-get install -y$missing" >&2
    return 1
  fi
}

# The broker package starts a system-wide broker on port 1883; tests and the
# demo run their own on free loopback ports and do not need it. So does
# ejabberd's where an init system runs; the cluster tests start nodes of
# their own beside it, with their own epmd, node names and cookie.
