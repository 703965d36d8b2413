#!/usr/bin/env bash
# The cost of a Prometheus scrape of luma's /metrics beside node_exporter's /metrics on the same
# machine in the same run: CPU time of the serving process per scrape, and scrapes per second
# (wrk, 4 connections). node_exporter runs with its collectors as shipped, on loopback; luma with
# monitoring on (one cycle at start, so the sample series are there) and MCP on.
# wrk and node_exporter come from scripts/bootstrap (test profile).
# Usage: bench/metrics.sh [build-dir] [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/setup.sh
. bench/setup.sh
build=${1:-$bench_build_dir}
seconds=${2:-5}

exporter=/usr/bin/prometheus-node-exporter
for tool in wrk "$exporter"; do
  command -v "$tool" >/dev/null || { echo "metrics.sh: $tool is missing; run scripts/bootstrap test" >&2; exit 1; }
done
build_luma "$build"
make_workdir

mcp_port=18251
luma_port=18252
exporter_port=18253

write_config "monitoring:
    enabled: true
    interval_seconds: 3600
mcp:
    enabled: true
    port: $mcp_port
metrics:
    enabled: true
    listen: \"127.0.0.1:$luma_port\""
start_luma "http://127.0.0.1:$mcp_port/mcp/health"
"$exporter" --web.listen-address="127.0.0.1:$exporter_port" >"$work/exporter.log" 2>&1 &
exporter_pid=$!
pids+=("$exporter_pid")

ready() { for _ in $(seq 100); do curl -sf "$1" -o /dev/null && return 0; sleep 0.1; done; return 1; }
ready "http://127.0.0.1:$exporter_port/metrics"
# The first monitoring cycle takes its one-second CPU window: wait for its sample.
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$luma_port/metrics" | grep -q '^luma_cpu_usage_percent ' && break; sleep 0.1; done

# CPU ticks (user + system) of a process so far.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# measure PID URL -> "req/s cpu-ms-per-request bytes"
measure() {
  local pid=$1 url=$2 before after rps requests
  before=$(ticks "$pid")
  read -r rps _ requests < <(run_wrk -t 1 4 "$url")
  after=$(ticks "$pid")
  local bytes
  bytes=$(curl -sf "$url" | wc -c)
  awk -v b="$before" -v a="$after" -v n="$requests" -v hz="$hz" -v r="$rps" -v s="$bytes" \
    'BEGIN {printf "%.0f %.4f %s\n", r, (a - b) / hz * 1000 / n, s}'
}

read -r l_rps l_cpu l_bytes < <(measure "$luma_pid" "http://127.0.0.1:$luma_port/metrics")
read -r e_rps e_cpu e_bytes < <(measure "$exporter_pid" "http://127.0.0.1:$exporter_port/metrics")

echo "luma:          $l_rps req/s, $l_cpu ms CPU per scrape, $l_bytes bytes"
echo "node_exporter: $e_rps req/s, $e_cpu ms CPU per scrape, $e_bytes bytes"
met() { awk -v ok="$1" 'BEGIN {print (ok ? "yes" : "no")}'; }
# Machine-readable lines for bench/run-all.sh: BENCH|figure|luma|peer|unit|target|met
echo "BENCH|GET /metrics CPU per scrape (peer: node_exporter /metrics)|$l_cpu|$e_cpu|ms|< 1 ms|$(met "$(awk -v a="$l_cpu" 'BEGIN {print (a < 1)}')")"
echo "BENCH|GET /metrics req/s, 4 conns (peer: node_exporter /metrics)|$l_rps|$e_rps|req/s|-|-"
