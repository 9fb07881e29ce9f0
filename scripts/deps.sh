# Sourced by scripts/test and scripts/demo: installs what is missing from
# Debian's packages when run as root, otherwise names the exact packages.
CAR_PACKAGES="cmake ninja-build g++ pkg-config libmosquitto-dev libcjson-dev libcurl4-openssl-dev libgtest-dev mosquitto mosquitto-clients clang libclang-rt-14-dev python3"

car_missing_packages() {
  local missing=""
  for p in $CAR_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  echo "$missing"
}

car_install_deps() {
  local missing
  missing=$(car_missing_packages)
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null || true
    apt-get install -y -qq $missing >/dev/null
  else
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y$missing" >&2
    return 1
  fi
}

# The broker package starts a system-wide broker on port 1883; tests and the
# demo run their own on free loopback ports and do not need it.
