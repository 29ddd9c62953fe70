#!/usr/bin/env bash
# Compares object-store clients on the same local S3 endpoint: our transfer
# manager (tv-transfer-run), `rclone copy` and `aws s3 cp`, each uploading
# COUNT files of SIZE_MIB MiB and downloading them again, and plain
# `curl -s -o FILE` downloads of the same objects, the floor of a download
# (receive and write, nothing else).
#
#   bench/compare_transfers.sh [BUILD_DIR]
#
# BUILD_DIR (default build/compare-rel) is configured as a Release build when
# it does not exist yet; tv-fake-s3 and tv-transfer-run are built in it.
# Environment: COUNT (4), SIZE_MIB (1024), ROUNDS (3), WORK
# (/tmp/tv-compare-$$; removed at the end unless KEEP=1), TOOLS ("tv curl
# rclone aws"); TV_BENCH_AVX2=1 runs our AVX2 hash kernels on a CPU that has
# AVX-512 (bench/transfer_run.cc).
# Needs rclone (Debian package "rclone") and the aws command line; a tool that
# is missing is skipped.
#
# The endpoint is tv-fake-s3 --discard on 127.0.0.1: it checks Content-MD5 and
# keeps only sizes and digests, and serves reads with its synthetic pattern.
# The source files are made with that pattern (tv-fake-s3 --write-synthetic),
# so every download is compared with its source byte for byte. The store's
# own ceiling is printed first (curl PUT and GET of one file).
#
# Settings, matched where the tools allow:
#   ours    64 MiB parts/ranges, 10 in flight per file, all files at once
#           (the daemon's defaults); Content-MD5 per part, BLAKE3 per file
#   rclone  --transfers COUNT --s3-chunk-size 64M --s3-upload-concurrency 10
#           --multi-thread-streams 10 (its MD5 of each file is kept)
#   aws     s3.multipart_chunksize 64MB, s3.max_concurrent_requests 10
#           (10 requests in all, not per file: its only knob)
#   curl    download only: one `curl -s -o FILE` per object, all at once, of
#           objects put beforehand with one unmeasured PUT each
# Each client runs under /usr/bin/time: wall time, user + system CPU of the
# client process (and its children) and its peak resident set. The source
# files are read once beforehand so every client reads them from the page
# cache. The tools take turns, all of them once per round, ROUNDS rounds:
# the table shows each client's medians, and each ratio is taken within a
# round, ours against the other tool's run of that round, then the median
# of the rounds' ratios is printed beside their range, and last each CPU
# target of the kernels that ran (AVX-512, or AVX2) with its verdict. The
# machine's load shows up in the figures: run it on a quiet one.

set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/compare-rel}
COUNT=${COUNT:-4}
ROUNDS=${ROUNDS:-3}
SIZE_MIB=${SIZE_MIB:-1024}
WORK=${WORK:-/tmp/tv-compare-$$}
TOOLS=${TOOLS:-"tv curl rclone aws"}
BYTES=$((SIZE_MIB * 1024 * 1024))
TIME=/usr/bin/time

[[ -x $TIME ]] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
if [[ ! -f $BUILD/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD" tv-fake-s3 tv-transfer-run >/dev/null
STORE=$BUILD/bench/tv-fake-s3
OURS=$BUILD/bench/tv-transfer-run

mkdir -p "$WORK/src"
SERVER_PID=
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  [[ ${KEEP:-0} == 1 ]] || rm -rf "$WORK"
}
trap cleanup EXIT

FILES=()
for ((i = 0; i < COUNT; i++)); do
  f=$WORK/src/f$i
  [[ -f $f && $(stat -c %s "$f") == "$BYTES" ]] || "$STORE" --write-synthetic "$f" "$BYTES"
  FILES+=("$f")
done
cat "${FILES[@]}" >/dev/null

"$STORE" --discard --bucket bench >"$WORK/endpoint" 2>"$WORK/store.log" &
SERVER_PID=$!
for _ in $(seq 50); do [[ -s $WORK/endpoint ]] && break; sleep 0.1; done
EP=$(head -1 "$WORK/endpoint")
[[ $EP == http://* ]] || { echo "store did not start" >&2; cat "$WORK/store.log" >&2; exit 1; }

export AWS_ACCESS_KEY_ID=bench AWS_SECRET_ACCESS_KEY=bench-secret
AUTH="Authorization: AWS4-HMAC-SHA256 Credential=bench/20240101/us-east-1/s3/aws4_request, SignedHeaders=host, Signature=0"

# One row of results: tool direction wall user sys maxrss_kib round
ROWS=$WORK/rows
: >"$ROWS"
ROUND=1
measure() {  # measure TOOL DIRECTION command...
  local tool=$1 dir=$2
  shift 2
  if ! $TIME -f "%e %U %S %M" -o "$WORK/time" "$@" >"$WORK/out" 2>&1; then
    echo "$tool $dir failed:" >&2
    tail -20 "$WORK/out" >&2
    return 1
  fi
  echo "$tool $dir $(tail -1 "$WORK/time") $ROUND" >>"$ROWS"
}
verify() {  # verify DIR: the downloads equal their sources
  for f in "${FILES[@]}"; do
    cmp -s "$f" "$1/$(basename "$f")" || { echo "download $1/$(basename "$f") differs from its source" >&2; exit 1; }
  done
}

echo "store: $EP (tv-fake-s3 --discard); $COUNT x $SIZE_MIB MiB; load: $(cut -d' ' -f1-3 /proc/loadavg)"
# shellcheck source=bench/cpu.sh
source "$ROOT/bench/cpu.sh"
cpu_line
if command -v curl >/dev/null; then
  measure curl-ceiling upload curl -sf -o /dev/null -H "$AUTH" -T "${FILES[0]}" "$EP/bench/raw/f0"
  measure curl-ceiling download curl -sf -o /dev/null -H "$AUTH" "$EP/bench/raw/f0"
  read -r _ _ up_wall _ <<<"$(grep 'curl-ceiling upload' "$ROWS")"
  read -r _ _ dn_wall _ <<<"$(grep 'curl-ceiling download' "$ROWS")"
  awk -v s="$SIZE_MIB" -v u="$up_wall" -v d="$dn_wall" \
    'BEGIN { printf "store ceiling, one connection: PUT %.0f MiB/s, GET %.0f MiB/s\n", s/u, s/d }'
  : >"$ROWS"
fi

for ((ROUND = 1; ROUND <= ROUNDS; ROUND++)); do
  for tool in $TOOLS; do
    rm -rf "$WORK/dl"
    mkdir -p "$WORK/dl"
    case $tool in
      tv)
        measure ours upload "$OURS" upload "$EP" bench tv/ "${FILES[@]}"
        dl=()
        for f in "${FILES[@]}"; do dl+=("$WORK/dl/$(basename "$f")"); done
        measure ours download "$OURS" download "$EP" bench tv/ "${dl[@]}"
        ;;
      curl)
        command -v curl >/dev/null || { echo "curl not installed: skipped" >&2; continue; }
        for f in "${FILES[@]}"; do
          curl -sf -o /dev/null -H "$AUTH" -T "$f" "$EP/bench/curl/$(basename "$f")"
        done
        # shellcheck disable=SC2016 # expanded by the inner shell
        measure curl download env AUTH="$AUTH" URL="$EP/bench/curl" DL="$WORK/dl" bash -c '
          for f; do curl -sf -o "$DL/${f##*/}" -H "$AUTH" "$URL/${f##*/}" & done
          s=0; for p in $(jobs -p); do wait "$p" || s=1; done; exit $s' _ "${FILES[@]}"
        ;;
      rclone)
        command -v rclone >/dev/null || { echo "rclone not installed: skipped" >&2; continue; }
        RC=(env -u AWS_CA_BUNDLE RCLONE_CONFIG_X_TYPE=s3 RCLONE_CONFIG_X_PROVIDER=Other
          RCLONE_CONFIG_X_ENDPOINT="$EP" RCLONE_CONFIG_X_REGION=us-east-1 RCLONE_CONFIG_X_FORCE_PATH_STYLE=true
          RCLONE_CONFIG_X_ACCESS_KEY_ID="$AWS_ACCESS_KEY_ID" RCLONE_CONFIG_X_SECRET_ACCESS_KEY="$AWS_SECRET_ACCESS_KEY"
          rclone --config /dev/null --transfers "$COUNT")
        # A prefix per round: rclone copy skips objects that are there already.
        measure rclone upload "${RC[@]}" copy "$WORK/src" "X:bench/rclone/$ROUND/" \
          --s3-chunk-size 64M --s3-upload-concurrency 10 --s3-no-check-bucket
        measure rclone download "${RC[@]}" copy "X:bench/rclone/$ROUND/" "$WORK/dl" --multi-thread-streams 10
        ;;
      aws)
        AWS=$(pyenv which aws 2>/dev/null || command -v aws || true)  # past a version-manager shim
        [[ -n $AWS ]] || { echo "aws not installed: skipped" >&2; continue; }
        export AWS_CONFIG_FILE=$WORK/aws.cfg AWS_SHARED_CREDENTIALS_FILE=/dev/null
        "$AWS" configure set default.region us-east-1
        "$AWS" configure set default.s3.multipart_chunksize 64MB
        "$AWS" configure set default.s3.max_concurrent_requests 10
        "$AWS" configure set default.s3.addressing_style path
        measure aws upload "$AWS" s3 cp "$WORK/src/" s3://bench/aws/ --recursive --endpoint-url "$EP" --only-show-errors
        measure aws download "$AWS" s3 cp s3://bench/aws/ "$WORK/dl/" --recursive --endpoint-url "$EP" --only-show-errors
        ;;
      *) echo "unknown tool $tool" >&2; exit 2 ;;
    esac
    verify "$WORK/dl"
  done
  echo "round $ROUND of $ROUNDS done; load: $(cut -d' ' -f1-3 /proc/loadavg)"
done

# The CPU targets of the kernels that run: with AVX-512, and without it (or
# with TV_BENCH_AVX2=1) the AVX2 ones, as "direction tool ratio" triples.
if [[ ${TV_BENCH_AVX2:-0} == 1 ]] || ! grep -q avx512f /proc/cpuinfo; then
  KERNELS=AVX2 TARGETS="upload aws 0.3 download curl 1.15 download rclone 0.4"
else
  KERNELS=AVX-512 TARGETS="upload aws 0.2 upload rclone 0.15 download curl 1.25 download rclone 0.4"
fi
awk -v total_mib=$((COUNT * SIZE_MIB)) -v kernels="$KERNELS" -v targets="$TARGETS" '
  function median(list, n,    i, j, t) {  # of list[1..n]; sorts it
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && list[j - 1] > list[j]; j--) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  {
    key = $1 " " $2
    if (!(key in runs)) order[++keys] = key
    n = ++runs[key]
    cpu = ($4 + $5) / (total_mib / 1024)
    walls[key, n] = $3; cpus[key, n] = cpu; rsss[key, n] = $6 / 1024
    cpu_in[key, $7] = cpu
    if ($7 > last_round) last_round = $7
  }
  END {
    printf "%-8s %-9s %8s %9s %12s %13s %5s\n", "client", "direction", "wall s", "MiB/s", "CPU s/GiB", "peak RSS MiB", "runs"
    for (k = 1; k <= keys; k++) {
      key = order[k]; n = runs[key]
      for (i = 1; i <= n; i++) { w[i] = walls[key, i]; c[i] = cpus[key, i]; r[i] = rsss[key, i] }
      wall = median(w, n); cpu = median(c, n); rss = median(r, n)
      split(key, f, " ")
      printf "%-8s %-9s %8.2f %9.0f %12.2f %13.0f %5d\n", f[1], f[2], wall, total_mib / wall, cpu, rss, n
    }
    split("upload download", dirs, " ")
    split("curl rclone aws", others, " ")
    for (d = 1; d <= 2; d++) {
      line = ""
      for (o = 1; o <= 3; o++) {
        m = 0
        for (round = 1; round <= last_round; round++) {
          ours = cpu_in["ours " dirs[d], round]; other = cpu_in[others[o] " " dirs[d], round]
          if (ours > 0 && other > 0) q[++m] = ours / other
        }
        if (m == 0) continue
        lo = q[1]; hi = q[1]
        for (i = 2; i <= m; i++) { if (q[i] < lo) lo = q[i]; if (q[i] > hi) hi = q[i] }
        med_ratio[dirs[d], others[o]] = median(q, m)
        line = line sprintf(" %s %.2f (%.2f-%.2f)", others[o], med_ratio[dirs[d], others[o]], lo, hi)
      }
      if (line != "") printf "CPU per GiB, ours / other, %s, median of the rounds (range):%s\n", dirs[d], line
    }
    n = split(targets, t, " ")
    for (i = 1; i + 2 <= n; i += 3) {
      if (!((t[i], t[i + 1]) in med_ratio)) continue
      ratio = med_ratio[t[i], t[i + 1]]
      verdict = ratio <= t[i + 2] ? "met" : "NOT met"
      printf "target with the %s kernels, %s CPU against %s <= %.2fx: %.2fx, %s\n", kernels, t[i], t[i + 1], t[i + 2], ratio, verdict
    }
  }' "$ROWS"
