#!/usr/bin/env bash
# Installs what is missing, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test. The tests run inside a
# private D-Bus session with an unlocked keyring for the Secret Service.
# Arguments go on to ctest, e.g. `scripts/test.sh --repeat until-fail:10 -j32`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# Line tables only (-g1): sanitizer reports keep file and line, the build stays fast.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DTV_SANITIZE=ON >/dev/null
ninja -C build/asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Many tests wait on servers and child processes, so run more than one per core.
jobs=$(( $(nproc) < 4 ? 4 : $(nproc) ))
# A throw-away keyring, so tests never touch the user's own.
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export XDG_DATA_HOME=$keyring_home
dbus-run-session -- bash -c '
  printf "test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  ctest --test-dir build/asan --output-on-failure -j '"$jobs"' "$@"
' bash "$@"
