#!/usr/bin/env bash
# What luma adds to a whitelisted command: execute_command "df" and "uptime" through tools/call
# over loopback HTTP, side by side with the same programs run directly, in one run (median and
# p90 of ITERATIONS interleaved runs each). Target: under 1 ms added at the median.
#
# The luma binary is started with its MCP server on a loopback port (heartbeat and IP look-up
# pointed at a closed local port, so nothing leaves the host). When that binary does not serve
# MCP, the driver starts the same server (HTTP layer, request log, dispatch, tool) in its own
# process instead and says so.
#
# Usage: bench/exec.sh [build-dir] [iterations]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/setup.sh
. bench/setup.sh
build=${1:-$bench_build_dir}
iterations=${2:-200}

build_luma "$build" luma luma_bench_exec

work=$(mktemp -d)
luma_pid=
cleanup() {
  if [ -n "$luma_pid" ]; then kill "$luma_pid" 2>/dev/null || true; wait "$luma_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

port=$((20000 + RANDOM % 20000))
cat >"$work/config.yaml" <<YAML
server:
    id: bench
heartbeat_webhook_url: http://127.0.0.1:1/heartbeat
interval_seconds: 3600
mcp:
    enabled: true
    port: $port
YAML
LUMA_PUBLIC_IP_URL=http://127.0.0.1:1/ "$build/luma" -config "$work/config.yaml" 2>"$work/luma.log" &
luma_pid=$!

serving=no
for _ in $(seq 1 60); do
  if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/mcp/health"; then serving=yes; break; fi
  kill -0 "$luma_pid" 2>/dev/null || break
  sleep 0.05
done

echo "exec bench: $(nproc) CPUs, $iterations runs per command and path"
if [ "$serving" = yes ]; then
  out=$("$build/bench/luma_bench_exec" --port "$port" --iterations "$iterations" df uptime)
else
  echo "note: $build/luma does not serve MCP on :$port; timing the same server in-process"
  out=$("$build/bench/luma_bench_exec" --iterations "$iterations" df uptime 2>/dev/null)
fi
echo "$out"

# Machine-readable lines for bench/run-all.sh: BENCH|figure|luma|peer|unit|target|met
awk '/ direct_median_ms=/ {
  name = substr($0, 1, index($0, " direct_median_ms=") - 1)
  for (i = 1; i <= NF; i++) if ($i ~ /=/) { split($i, kv, "="); v[kv[1]] = kv[2] }
  printf "BENCH|execute_command \"%s\" through tools/call vs direct (median)|%s|%s|ms|adds < 1 ms|%s\n", name,
         v["mcp_median_ms"], v["direct_median_ms"], (v["added_median_ms"] < 1 ? "yes" : "no")
}' <<<"$out"
