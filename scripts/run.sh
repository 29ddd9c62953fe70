#!/usr/bin/env bash
# Installs what is missing (no moto: the daemon does not need it), builds a
# Release binary and runs the daemon.
# Extra arguments go to the daemon (for example --log-level debug).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --no-moto
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTV_TESTS=OFF -DTV_BENCH=OFF >/dev/null
ninja -C build/release tolvenar
exec build/release/tolvenar daemon "$@"
