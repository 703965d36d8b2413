#!/usr/bin/env bash
# Times the process rankings and the partition listing against ps on a host with many processes.
#
# Starts COUNT (default 1000) sleeping processes, runs the luma_bench_listings driver and
# `ps -eo pid,comm,%cpu,rss --sort=-rss | head -6` ITERATIONS times each in the same run, prints
# the figures side by side, and stops exactly the processes it started (by PID).
#
# Usage: bench/listings.sh [build-dir] [count] [iterations]
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/setup.sh
. bench/setup.sh
build=${1:-$bench_build_dir}
count=${2:-1000}
iterations=${3:-30}

build_luma "$build" luma_bench_listings

# shellcheck source=bench/sleepers.sh
. bench/sleepers.sh
start_sleepers "$count"

echo "--- luma listings ($iterations runs each, limit 5)"
listings=$("$build/bench/luma_bench_listings" "$iterations" 5)
echo "$listings"

echo "--- ps -eo pid,comm,%cpu,rss --sort=-rss | head -6 ($iterations runs)"
times=()
for ((i = 0; i < iterations; i++)); do
  start=$(date +%s%N)
  ps -eo pid,comm,%cpu,rss --sort=-rss | head -6 >/dev/null
  end=$(date +%s%N)
  times+=($(((end - start) / 1000)))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
median=${sorted[$((iterations / 2))]}
printf '%-22s median_ms=%d.%03d min_ms=%d.%03d\n' "ps | head -6" \
  $((median / 1000)) $((median % 1000)) $((sorted[0] / 1000)) $((sorted[0] % 1000))

# Machine-readable lines for bench/run-all.sh: BENCH|figure|luma|peer|unit|target|met
awk -v ps="$median" '
  {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    ms = v["median_ms"]
    if ($1 == "getAllPartitions") {
      printf "BENCH|%s|%s|-|ms|-|-\n", $1, ms
    } else {
      printf "BENCH|%s vs ps|%s|%.3f|ms|<= half of ps|%s\n", $1, ms, ps / 1000, (ms <= ps / 2000 ? "yes" : "no")
    }
    if (v["allocations"] != "") {
      # The rows, the list that holds them, and one read buffer.
      printf "BENCH|%s allocations|%s|-|count|<= rows + list + 1 buffer (%d)|%s\n", $1, v["allocations"],
             v["rows"] + 2, (v["allocations"] <= v["rows"] + 2 ? "yes" : "no")
    }
  }' <<<"$listings"
