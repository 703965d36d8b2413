#!/usr/bin/env bash
# Footprint of an idle luma (heartbeat only, local sink) side by side with a peer host agent
# (prometheus-node-exporter, from Debian) in the same run: start-up time, memory after 10 s,
# CPU used over an idle minute. Usage: bench/footprint.sh [build-dir] [idle-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/setup.sh
. bench/setup.sh
build=${1:-$bench_build_dir}
idle=${2:-60}

need_commands prometheus-node-exporter:prometheus-node-exporter
build_luma "$build"

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

port=18181
python3 demo/sink.py "$port" >/dev/null 2>&1 &
pids+=($!)
cat >"$work/config.yaml" <<YAML
server:
    id: bench
heartbeat_webhook_url: http://127.0.0.1:$port/heartbeat
interval_seconds: 30
YAML
sleep 0.5

# Milliseconds from exec until `pattern` appears in the log file.
startup_ms() {  # logfile pattern start_ns
  local log=$1 pattern=$2 start=$3
  for _ in $(seq 1 2000); do
    if grep -q "$pattern" "$log" 2>/dev/null; then
      echo $(( ($(date +%s%N) - start) / 1000000 ))
      return
    fi
    sleep 0.001
  done
  echo "n/a"
}

field() { awk -v k="$2:" '$1==k {print $2}' "$1"; }  # file key -> kB
cpu_seconds() { awk '{printf "%.3f", ($14+$15)/100}' "/proc/$1/stat"; }

measure() {  # name pid log pattern start_ns
  local name=$1 pid=$2 log=$3 pattern=$4 start=$5
  local up; up=$(startup_ms "$log" "$pattern" "$start")
  sleep 10
  local rss anon pss
  rss=$(field "/proc/$pid/status" VmRSS); anon=$(field "/proc/$pid/status" RssAnon)
  pss=$(field "/proc/$pid/smaps_rollup" Pss)
  local c0 c1; c0=$(cpu_seconds "$pid"); sleep "$idle"; c1=$(cpu_seconds "$pid")
  local cpu; cpu=$(awk -v a="$c0" -v b="$c1" -v s="$idle" 'BEGIN{printf "%.3f", (b-a)*60/s}')
  printf '%-10s %12s %10s %10s %10s %14s\n' "$name" "$up" "$rss" "$anon" "$pss" "$cpu"
  echo "$up $rss $anon $pss $cpu" >"$work/$name.figures"
}

export LUMA_PUBLIC_IP_URL="http://127.0.0.1:$port/?format=json"
start=$(date +%s%N)
"$build/luma" -config "$work/config.yaml" 2>"$work/luma.log" &
luma=$!; pids+=($luma)
start2=$(date +%s%N)
prometheus-node-exporter --web.listen-address=127.0.0.1:19100 2>"$work/peer.log" &
peer=$!; pids+=($peer)

printf '%-10s %12s %10s %10s %10s %14s\n' agent "startup_ms" "VmRSS_kB" "RssAnon_kB" "Pss_kB" "cpu_s_per_min"
measure luma "$luma" "$work/luma.log" "LUMA service running" "$start" &
m1=$!
measure peer "$peer" "$work/peer.log" "Listening on" "$start2" &
m2=$!
wait $m1 $m2
echo "targets: luma startup < 50 ms, RssAnon < 3072 kB, Pss < half the peer's, idle CPU < 0.01 s/min"
# Machine-readable lines for bench/run-all.sh: BENCH|figure|luma|peer|unit|target|met
read -r l_up l_rss l_anon l_pss l_cpu <"$work/luma.figures"
read -r p_up p_rss p_anon p_pss p_cpu <"$work/peer.figures"
met() { awk "BEGIN { print (($1) ? \"yes\" : \"no\") }"; }
echo "BENCH|start-up to running|$l_up|$p_up|ms|< 50 ms|$(met "\"$l_up\" != \"n/a\" && $l_up < 50")"
echo "BENCH|idle VmRSS|$l_rss|$p_rss|kB|-|-"
echo "BENCH|idle RssAnon|$l_anon|$p_anon|kB|< 3072 kB|$(met "$l_anon < 3072")"
echo "BENCH|idle Pss|$l_pss|$p_pss|kB|< half the peer's|$(met "$l_pss < $p_pss / 2")"
echo "BENCH|idle CPU|$l_cpu|$p_cpu|s/min|< 0.01 s/min|$(met "$l_cpu < 0.01")"
