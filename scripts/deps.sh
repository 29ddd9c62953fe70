#!/usr/bin/env bash
# Installs what the build, the daemon and the tests need: the Debian packages
# that are missing (with sudo when not root), then moto for the S3 tests in the
# project's virtual environment build/venv. The environment sees the system's
# Python packages, so a Python that already has moto uses it and fetches
# nothing; otherwise pip installs moto into build/venv.
#
#   scripts/deps.sh             everything (the test command)
#   scripts/deps.sh --no-moto   the Debian packages only (the run command)
set -euo pipefail
cd "$(dirname "$0")/.."

with_moto=1
case "${1-}" in
  "") ;;
  --no-moto) with_moto=0 ;;
  *) echo "usage: scripts/deps.sh [--no-moto]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libssl-dev libsqlite3-dev nlohmann-json3-dev libfmt-dev
  libcpp-httplib-dev libsecret-1-dev libpugixml-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # Programs the tests and their fakes run: the moto server, checksums, the
  # fake browser's fetches, the keyring and its look-ups.
  python3 python3-venv python3-pip b3sum curl dbus dbus-x11 gnome-keyring libsecret-tools
  # The tests of downloads onto a file system that folds names format an
  # exFAT or an NTFS image and mount it through its FUSE driver (exfat-fuse,
  # lowntfs-3g with ignore_case) on a loop device.
  exfatprogs exfat-fuse fuse3 ntfs-3g
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if [ -n "$sudo" ] && ! command -v sudo >/dev/null 2>&1; then
    echo "scripts/deps.sh: installing ${missing[*]} needs root, and there is no sudo:" \
      "run 'scripts/deps.sh --no-moto' once as root (or install sudo), then run the same command again as yourself" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$with_moto" -eq 1 ] || exit 0

# The S3 tests talk to a real S3-protocol server (tests/support/moto_server.cc
# starts it with build/venv/bin/python).
venv=build/venv
if ! "$venv/bin/python" -c '' 2>/dev/null; then
  echo "making $venv" >&2
  python3 -m venv --clear --system-site-packages "$venv"
fi
if ! "$venv/bin/python" -c 'import moto.server' 2>/dev/null; then
  echo "installing moto into $venv from the Python package index" >&2
  if ! "$venv/bin/python" -m pip install --quiet 'moto[server]'; then
    echo "scripts/deps.sh: the system's Python has no moto, and pip could not install it from the Python" \
      "package index: give this machine access to the index (or a mirror in pip's configuration), or" \
      "install moto into the system's Python" >&2
    exit 1
  fi
fi
