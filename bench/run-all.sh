#!/usr/bin/env bash
# Runs every benchmark of bench/ one after the other (each runs luma side by side with its peer)
# and prints one table of all figures: figure, luma, peer, ratio (luma / peer), target, met.
# The scripts report their figures as lines "BENCH|figure|luma|peer|unit|target|met"; their
# whole output is kept in the log folder.
#
# Usage: bench/run-all.sh [build-dir] [log-dir]      (default build-bench, build-bench/logs)
# Env:   LUMA_BENCH_ONLY="cycle listings"  runs only those scripts
set -uo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/setup.sh
. bench/setup.sh
build=${1:-$bench_build_dir}
logs=${2:-$build/logs}
mkdir -p "$logs"

# Order: the quiet measurements first, the loud ones (load generators) last.
scripts=(footprint listings cycle exec http tls metrics load)
if [ -n "${LUMA_BENCH_ONLY:-}" ]; then read -r -a scripts <<<"$LUMA_BENCH_ONLY"; fi

build_luma "$build" all

results=()
for name in "${scripts[@]}"; do
  script="bench/$name.sh"
  if [ ! -x "$script" ]; then
    results+=("BENCH|$name.sh|-|-|-|(no such script)|-")
    continue
  fi
  echo "=== $script" >&2
  start=$(date +%s)
  "$script" "$build" >"$logs/$name.log" 2>&1
  status=$?
  echo "    ${status/#0/ok} in $(( $(date +%s) - start )) s; output in $logs/$name.log" >&2
  mapfile -t lines < <(grep '^BENCH|' "$logs/$name.log")
  if ((status != 0)); then
    results+=("BENCH|$name.sh|-|-|-|(failed with status $status)|no")
  elif ((${#lines[@]} == 0)); then
    results+=("BENCH|$name.sh|-|-|-|(printed no BENCH lines)|-")
  fi
  results+=("${lines[@]}")
done

printf '%s\n' "${results[@]}" | awk -F'|' '
  function num(x) { return x ~ /^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$/ }
  {
    unit = ($5 == "-" ? "" : " " $5)
    luma[NR] = $3 (num($3) ? unit : ""); peer[NR] = $4 (num($4) ? unit : "")
    ratio[NR] = (num($3) && num($4) && $4 + 0 != 0) ? sprintf("%.2f", $3 / $4) : "-"
    fig[NR] = $2; target[NR] = $6; met[NR] = $7
    for (c = 1; c <= 6; c++) {
      v = (c == 1 ? fig[NR] : c == 2 ? luma[NR] : c == 3 ? peer[NR] : c == 4 ? ratio[NR] : c == 5 ? target[NR] : met[NR])
      if (length(v) > w[c]) w[c] = length(v)
    }
  }
  END {
    split("figure|luma|peer|ratio|target|met?", head, "|")
    for (c = 1; c <= 6; c++) if (length(head[c]) > w[c]) w[c] = length(head[c])
    fmt = "| %-" w[1] "s | %" w[2] "s | %" w[3] "s | %" w[4] "s | %-" w[5] "s | %-" w[6] "s |\n"
    printf fmt, head[1], head[2], head[3], head[4], head[5], head[6]
    sep = "|"; for (c = 1; c <= 6; c++) { s = ""; for (i = 0; i < w[c] + 2; i++) s = s "-"; sep = sep s "|" }
    print sep
    for (i = 1; i <= NR; i++) printf fmt, fig[i], luma[i], peer[i], ratio[i], target[i], met[i]
  }'
