#!/usr/bin/env bash
# Runs the fuzz targets built by fuzz/build.sh, each for the same time, at
# most three at once, and prints per target its runs, the coverage it gained
# and its findings.
#
#   fuzz/run.sh [seconds] [target...]    default: 600 seconds, every target
#   FUZZ_JOBS=2 fuzz/run.sh 60 json tar  fewer at once
#
# Each target's corpus grows in build/fuzz/work/<target>/ from its seeds
# (build/fuzz/fuzz/corpus/<target>/ and fuzz/seeds/<target>/); its log is
# build/fuzz/logs/<target>.log; findings land in build/fuzz/artifacts/ as
# <target>-crash-*, -leak-*, -timeout-*, -oom-* and replay with
# `build/fuzz/fuzz/<target>_fuzzer <file>`. Copy the input of a fixed
# finding into fuzz/seeds/<target>/ so the tests replay it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
bin=build/fuzz/fuzz
out=build/fuzz
if ! ls "$bin"/*_fuzzer >/dev/null 2>&1; then
  echo "no fuzz targets in $bin: run fuzz/build.sh first (it needs libclang-rt-14-dev)" >&2
  exit 1
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$bin"/*_fuzzer; do
    t=$(basename "$f")
    targets+=("${t%_fuzzer}")
  done
fi

# Memory limits in MiB per target, "rss malloc max_len": what the reader's own
# bounds let one input take, with room for the sanitizers (see fuzz/README.md).
limits() {
  case $1 in
    ipc) echo "2048 16 65536" ;;            # 32 MiB payloads, but none reserved ahead of its bytes
    twm) echo "2048 64 262144" ;;           # the record is held whole, and its plaintexts
    *) echo "1024 32 65536" ;;              # in-memory readers of one input
  esac
}

run_one() {
  local t=$1 rss malloc max_len
  read -r rss malloc max_len <<<"$(limits "$t")"
  mkdir -p "$out/work/$t" "$out/artifacts" "$out/logs"
  local seeds=("$bin/corpus/$t")
  [ -d "fuzz/seeds/$t" ] && seeds+=("fuzz/seeds/$t")
  "$bin/${t}_fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb="$rss" -malloc_limit_mb="$malloc" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t-" "$out/work/$t" "${seeds[@]}" >"$out/logs/$t.log" 2>&1 || true
}

jobs=${FUZZ_JOBS:-3}
echo "fuzzing ${targets[*]} for ${seconds}s each, $jobs at a time" >&2
running=0
for t in "${targets[@]}"; do
  [ -x "$bin/${t}_fuzzer" ] || { echo "no such target: $t" >&2; exit 1; }
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait || true

printf '%-18s %12s %6s %16s %8s  %s\n' target runs secs features corpus findings
for t in "${targets[@]}"; do
  log=$out/logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  secs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  [ -n "$runs" ] && [ -n "$secs" ] && [ "$secs" -gt 0 ] && secs=$((runs / secs)) || secs=?
  # g++'s coverage gives libFuzzer features (ft) but no PC table (cov).
  init=$(grep -m1 -E '#[0-9]+\s+INITED' "$log" | sed -E 's/.* ft: ([0-9]+).*/\1/')
  last=$(grep -E '#[0-9]+\s+(NEW|REDUCE|pulse|DONE)' "$log" | tail -1 | sed -E 's/.* ft: ([0-9]+) corp: ([0-9]+).*/\1 \2/')
  f0=${init:-0}
  read -r f1 corp <<<"${last:-0 0}"
  detail=$(sed -n 's/.*Test unit written to //p' "$log" | tr '\n' ' ')
  printf '%-18s %12s %6s %16s %8s  %s\n' "$t" "${runs:-?}" "$secs" "$f1 (+$((f1 - f0)))" "$corp" \
    "$([ -n "$detail" ] && echo "$detail" || echo none)"
done
