#!/usr/bin/env bash
# Event fan-out to 8 clients (BM_EventFanout8) of two builds in turns, so that
# both see the same machine: the benchmark programs (tv-bench-full) of an
# older build and of this one.
#
#   bench/compare_fanout.sh OLD_TV_BENCH_FULL [NEW_TV_BENCH_FULL]
#
# NEW defaults to build/rel/bench/tv-bench-full. Environment: ROUNDS (3), the
# number of turns; each turn runs each program once with 5 repetitions and
# takes their medians. Printed per run: events per second, the CPU time of
# the whole process (daemon side and clients) per event, context switches per
# event and the one-minute load average. The last lines are the medians over
# the rounds and the new build's over the old one's (events/s: above 1.00 is
# faster; CPU per event: below 1.00 is cheaper). The figure is bound by the
# wake-ups from the producer to the clients and back, so it moves with the
# machine's load: compare the pairs, or run it on a quiet machine.

set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
OLD=${1:?usage: compare_fanout.sh OLD_TV_BENCH_FULL [NEW_TV_BENCH_FULL]}
NEW=${2:-$ROOT/build/rel/bench/tv-bench-full}
ROUNDS=${ROUNDS:-3}

# One run: "events_per_s cpu_us_per_event switches_per_event".
run() {
  local out
  out=$("$1" --benchmark_filter='^BM_EventFanout8' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep '_median')
  local ips cpu sw
  ips=$(grep -o 'items_per_second=[0-9.]*[kM]*' <<<"$out" | cut -d= -f2)
  cpu=$(grep -o 'cpu_us_per_event=[0-9.]*' <<<"$out" | cut -d= -f2)
  sw=$(grep -o 'switches_per_event=[0-9.]*' <<<"$out" | cut -d= -f2)
  case $ips in
    *k) ips=$(awk -v v="${ips%k}" 'BEGIN { printf "%.0f", v * 1e3 }') ;;
    *M) ips=$(awk -v v="${ips%M}" 'BEGIN { printf "%.0f", v * 1e6 }') ;;
  esac
  echo "$ips $cpu $sw"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -a old_ips old_cpu new_ips new_cpu
for ((i = 1; i <= ROUNDS; i++)); do
  for side in old new; do
    bin=$OLD
    [[ $side == new ]] && bin=$NEW
    read -r ips cpu sw < <(run "$bin")
    printf '%s round %d %-3s %8.0f events/s  %6.2f us CPU/event  %.3f switches/event  load %s\n' \
      "$(date -u +%T)" "$i" "$side" "$ips" "$cpu" "$sw" "$(cut -d' ' -f1 /proc/loadavg)"
    if [[ $side == old ]]; then
      old_ips+=("$ips"); old_cpu+=("$cpu")
    else
      new_ips+=("$ips"); new_cpu+=("$cpu")
    fi
  done
done

mo=$(printf '%s\n' "${old_ips[@]}" | median)
mn=$(printf '%s\n' "${new_ips[@]}" | median)
co=$(printf '%s\n' "${old_cpu[@]}" | median)
cn=$(printf '%s\n' "${new_cpu[@]}" | median)
awk -v mo="$mo" -v mn="$mn" -v co="$co" -v cn="$cn" 'BEGIN {
  printf "median old %.0f events/s, %.2f us CPU/event\n", mo, co
  printf "median new %.0f events/s, %.2f us CPU/event (target 150000 events/s: %.2f of it)\n", mn, cn, mn / 150000
  printf "new over old: events/s %.2f, CPU/event %.2f\n", mn / mo, cn / co
}'
# shellcheck source=bench/cpu.sh
source "$ROOT/bench/cpu.sh"
cpu_line
