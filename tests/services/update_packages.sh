#!/bin/bash
# The packages the fleet update tests serve: scripts/package's own, built
# once in a folder of their own (not the release build's) in three versions,
# copied to OUT. Unsigned: each test signs them with keys it makes.
#
#   tests/services/update_packages.sh OUT
set -euo pipefail
out=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
# One build at a time, also when several build trees run their tests at once.
exec 9>"$src/.update-packages.lock"
flock 9
for v in 1.0.0 1.0.1 1.0.2; do
  deb=$(CAR_PACKAGE_BUILD_DIR="$src/build-board-update-amd64" "$src/scripts/package" amd64 --version "$v" 2>"$out/package.log")
  cp "$deb" "$out/"
done
ls "$out"/*.deb
