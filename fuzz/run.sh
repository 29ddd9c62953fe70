#!/usr/bin/env bash
# Runs one fuzzer for a bounded time: fuzz/run.sh json|tenv_header|tar [seconds]
# The corpus grows in build/fuzz/work/<target>/ (seeded from build/fuzz/corpus/);
# crashes are written to build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=${2:-90}
out=build/fuzz
[ -x "$out/${target}_fuzzer" ] || { echo "run fuzz/build.sh first" >&2; exit 1; }
mkdir -p "$out/work/$target" "$out/artifacts"
cp -n "$out/corpus/$target/"* "$out/work/$target/" 2>/dev/null || true
exec "$out/${target}_fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/${target}-" "$out/work/$target"
