#!/usr/bin/env bash
# CPU time of one monitoring cycle (user + system, waits excluded) without a breach and with a
# breach of every metric (all four listings in the alerts), on a host with COUNT (default 1000)
# extra sleeping processes that the script starts and stops by PID. The breached cycle reads each
# process's stat, and each user process's status too while the host has swap in use (the swap
# ranking needs it), so the script prints the swap in use with the figures.
#
# Usage: bench/cycle.sh [build-dir] [count] [runs]
# Prints the driver's lines, then one "BENCH|figure|luma|peer|unit|target|met" line per figure.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/setup.sh
. bench/setup.sh
build=${1:-$bench_build_dir}
count=${2:-1000}
runs=${3:-5}

build_luma "$build" luma_bench_cycle

# shellcheck source=bench/sleepers.sh
. bench/sleepers.sh
start_sleepers "$count"

out=$("$build/bench/luma_bench_cycle" "$runs")
awk '/^SwapTotal:/ {t = $2} /^SwapFree:/ {f = $2} END {printf "swap in use: %d kB\n", t - f}' /proc/meminfo
echo "$out"
awk '
  { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[$1, kv[1]] = kv[2] } }
  END {
    n = v["cycle_no_breach", "median_cpu_ms"]; b = v["cycle_all_breach", "median_cpu_ms"]
    printf "BENCH|monitoring cycle CPU, no breach|%s|-|ms|< 5 ms|%s\n", n, (n < 5 ? "yes" : "no")
    printf "BENCH|monitoring cycle CPU, every metric breached|%s|-|ms|< 30 ms|%s\n", b, (b < 30 ? "yes" : "no")
  }' <<<"$out"
