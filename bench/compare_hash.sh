#!/usr/bin/env bash
# BLAKE3 of cached files: `tv-bench hash blake3 FILE` (the transfer engine's
# FileBlake3, 256 KiB positional reads) against `b3sum --num-threads 1`, with
# its default mmap and with --no-mmap, on the same files.
#
#   bench/compare_hash.sh [BUILD_DIR]
#
# BUILD_DIR (default build/compare-rel) is configured as a Release build when
# it does not exist yet; tv-bench is built in it.
# Environment: RUNS (5), SIZES_MIB ("256 1024"), WORK (/tmp/tv-hash-$$;
# removed at the end unless KEEP=1).
#
# The files are random bytes written 1 MiB at a time and read once before
# timing, so every run reads them from the page cache (how a file was written
# decides the size of its page-cache folios, which moves both tools' read
# and mmap costs alike). Runs alternate between the tools; each figure is the
# median over RUNS of the process's wall time and of its user + system CPU.
# A ratio is b3sum's median over ours: above 1.00 we are faster. The digests
# of all three must agree. Each tool's start-up (the same command on an
# empty file) is printed too, also by hyperfine when it is installed, and a
# second set of ratios takes it off both sides. `tv-bench hash` is a small
# program of its own (bench/hash_main.cc) that starts about as fast as b3sum,
# one static program. Last, the AVX-512 kernels alone (Google Benchmark, in
# memory) show what the 32-chunk kernel gains over the 16-chunk one on this
# CPU. Then, when valgrind is installed, the instructions each tool runs on
# a cached 64 MiB file under `valgrind --tool=callgrind`: valgrind's CPU has
# AVX2 but no AVX-512, so both tools take their AVX2 paths there, and the
# ratio stands in for the speed on a CPU without AVX-512 when this one has
# it (it counts user-space instructions only: the reads' system time, about
# the same for both, is left out). The machine's load shows up in the timed
# figures: run it on a quiet one.

set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/compare-rel}
RUNS=${RUNS:-5}
SIZES_MIB=${SIZES_MIB:-"256 1024"}
WORK=${WORK:-/tmp/tv-hash-$$}
B3SUM=$(command -v b3sum || true)
if [[ -z $B3SUM ]]; then
  echo "compare_hash: b3sum is not installed (Debian package \"b3sum\")" >&2
  exit 1
fi

if [[ ! -f $BUILD/build.ninja ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$BUILD" tv-bench >/dev/null

mkdir -p "$WORK"
if [[ ${KEEP:-0} != 1 ]]; then trap 'rm -rf "$WORK"' EXIT; fi
FILES=()
for mib in $SIZES_MIB; do
  f=$WORK/random-${mib}MiB
  [[ -f $f ]] || dd if=/dev/urandom of="$f" bs=1M count="$mib" status=none
  cat "$f" >/dev/null
  FILES+=("$f")
done

# shellcheck source=bench/cpu.sh
source "$ROOT/bench/cpu.sh"
cpu_line
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "b3sum: $("$B3SUM" --version)"
EMPTY=$WORK/empty
: >"$EMPTY"
if command -v hyperfine >/dev/null; then
  echo
  echo "start-up on an empty file, hyperfine (mean wall, user and system ms):"
  hyperfine -N --warmup 10 --runs 100 --export-json "$WORK/startup.json" \
    "$BUILD/bench/tv-bench hash blake3 $EMPTY" "$B3SUM --num-threads 1 --no-mmap $EMPTY" >/dev/null 2>&1
  python3 - "$WORK/startup.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"  {r['mean'] * 1e3:6.1f} {r['user'] * 1e3:6.1f} {r['system'] * 1e3:6.1f}  {r['command'].split()[0]}")
PY
fi

python3 - "$RUNS" "$BUILD/bench/tv-bench" "$B3SUM" "${FILES[@]}" <<'PY'
import os, statistics, subprocess, sys, time

runs, tv, b3 = int(sys.argv[1]), sys.argv[2], sys.argv[3]
tools = [
    ("ours (FileBlake3)", lambda f: [tv, "hash", "blake3", f]),
    ("b3sum mmap", lambda f: [b3, "--num-threads", "1", "--no-names", f]),
    ("b3sum --no-mmap", lambda f: [b3, "--num-threads", "1", "--no-mmap", "--no-names", f]),
]

def run(argv):
    """Wall seconds, CPU seconds and the digest printed by one run."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE)
    out = p.stdout.read().decode()
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"compare_hash: {argv} failed with status {status}")
    word = out.split()[0]
    return wall, ru.ru_utime + ru.ru_stime, word.removeprefix("blake3:")

def medians(argv, n):
    samples = [run(argv) for _ in range(n)]
    return statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples)

empty = os.path.join(os.path.dirname(sys.argv[4]), "empty")
startup = {name: medians(argv(empty), runs) for name, argv in tools}
print("\nstart-up on an empty file (wall s, CPU s): " +
      ", ".join(f"{name} {w:.3f} {c:.3f}" for name, (w, c) in startup.items()))

for f in sys.argv[4:]:
    mib = os.path.getsize(f) / (1 << 20)
    wall = {name: [] for name, _ in tools}
    cpu = {name: [] for name, _ in tools}
    digests = set()
    for _ in range(runs):
        for name, argv in tools:
            w, c, d = run(argv(f))
            wall[name].append(w)
            cpu[name].append(c)
            digests.add(d)
    if len(digests) != 1:
        sys.exit(f"compare_hash: digests differ on {f}: {digests}")
    print(f"\n{mib:.0f} MiB, medians of {runs} runs; digest {digests.pop()}")
    print(f"  {'':20} {'wall s':>8} {'MB/s':>8} {'CPU s':>8}")
    med = {}
    for name, _ in tools:
        med[name] = (statistics.median(wall[name]), statistics.median(cpu[name]))
        w, c = med[name]
        print(f"  {name:20} {w:8.3f} {mib * 1.048576 / w:8.0f} {c:8.3f}")
    ours = tools[0][0]
    for name, target in (("b3sum mmap", 1.0), ("b3sum --no-mmap", 1.1)):
        rw, rc = med[name][0] / med[ours][0], med[name][1] / med[ours][1]
        hw = (med[name][0] - startup[name][0]) / (med[ours][0] - startup[ours][0])
        hc = (med[name][1] - startup[name][1]) / (med[ours][1] - startup[ours][1])
        verdict = lambda r: "met" if r >= target else "NOT met"
        print(f"  speed against {name:16} (target >= {target:.1f}x) whole process: wall {rw:.2f}x "
              f"({verdict(rw)}), CPU {rc:.2f}x; start-up taken off: wall {hw:.2f}x ({verdict(hw)}), CPU {hc:.2f}x")
PY

if grep -q avx512f /proc/cpuinfo; then
  echo
  echo "AVX-512 kernels in memory, 256 chunks (Google Benchmark):"
  "$BUILD/bench/tv-bench" --benchmark_filter='BM_Blake3Avx512Kernel' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep median | sed 's/^/  /'
fi

if command -v valgrind >/dev/null; then
  f=$WORK/random-64MiB
  [[ -f $f ]] || dd if=/dev/urandom of="$f" bs=1M count=64 status=none
  cat "$f" >/dev/null
  count() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'; }
  ours=$(count "$BUILD/bench/tv-bench" hash blake3 "$f")
  mapped=$(count "$B3SUM" --num-threads 1 "$f")
  unmapped=$(count "$B3SUM" --num-threads 1 --no-mmap "$f")
  echo
  echo "AVX2 paths: instructions under valgrind's CPU (AVX2, no AVX-512), 64 MiB cached:"
  awk -v ours="$ours" -v mapped="$mapped" -v unmapped="$unmapped" 'BEGIN {
    printf "  %-20s %12.1f M\n", "ours (FileBlake3)", ours / 1e6
    printf "  %-20s %12.1f M\n", "b3sum mmap", mapped / 1e6
    printf "  %-20s %12.1f M\n", "b3sum --no-mmap", unmapped / 1e6
    split("mmap:1.0 --no-mmap:1.1", rows, " ")
    counts["mmap"] = mapped; counts["--no-mmap"] = unmapped
    for (i = 1; i <= 2; i++) {
      split(rows[i], r, ":")
      ratio = counts[r[1]] / ours
      verdict = ratio >= r[2] ? "met" : "NOT met"
      printf "  b3sum %s / ours: %.3fx (target for the speed >= %.1fx: %s)\n", r[1], ratio, r[2], verdict
    }
  }'
else
  echo
  echo "valgrind is not installed: the instruction counts of the AVX2 paths are skipped"
fi
