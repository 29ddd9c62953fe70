#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the daemon need.
# Does nothing when every package is present; uses sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libssl-dev libsqlite3-dev nlohmann-json3-dev libfmt-dev
  libcpp-httplib-dev libsecret-1-dev libpugixml-dev libarchive-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 b3sum dbus dbus-x11 gnome-keyring
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"

# The S3 tests talk to a real S3-protocol server.
python3 -c 'import moto.server' 2>/dev/null || python3 -m pip install --quiet 'moto[server]'
