#!/usr/bin/env bash
# Throughput and latency of the MCP server side by side with nginx in the same run, loopback
# only: wrk on GET /mcp/health and POST tools/list at 1, 16 and 256 connections, nginx serving
# the same health bytes as a static file; then VmRSS of luma before and after a million health
# requests. Both servers log each request to /dev/null. wrk and nginx come from Debian.
# Usage: bench/http.sh [build-dir] [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/setup.sh
. bench/setup.sh
build=${1:-$bench_build_dir}
seconds=${2:-5}

need_commands wrk:wrk nginx:nginx-light
build_luma "$build"
make_workdir

luma_port=18231
nginx_port=18232
write_config "mcp:
    enabled: true
    port: $luma_port"
start_luma "http://127.0.0.1:$luma_port/mcp/health"

start_nginx_peer auto http "$luma_port" "$nginx_port"

cat >"$work/tools_list.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
wrk.headers["Content-Type"] = "application/json"
LUA
# Stops each wrk thread after LIMIT replies.
cat >"$work/count.lua" <<'LUA'
local limit = tonumber(os.getenv("LIMIT"))
local n = 0
function response(status, headers, body)
  n = n + 1
  if n >= limit then wrk.thread:stop() end
end
LUA

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$luma_pid/status"; }

echo "warming up"
run_wrk 16 "http://127.0.0.1:$luma_port/mcp/health" >/dev/null
run_wrk 16 "http://127.0.0.1:$nginx_port/mcp/health" >/dev/null

bench_lines=()
printf '%-28s %6s %12s %12s %14s %13s %8s\n' "case" "conns" "luma req/s" "luma p99 ms" "nginx req/s" "nginx p99 ms" "ratio"
for c in 1 16 256; do
  read -r lr lp _ < <(run_wrk "$c" "http://127.0.0.1:$luma_port/mcp/health")
  read -r nr np _ < <(run_wrk "$c" "http://127.0.0.1:$nginx_port/mcp/health")
  printf '%-28s %6s %12s %12s %14s %13s %7.0f%%\n' "GET /mcp/health" "$c" "$lr" "$lp" "$nr" "$np" \
    "$(awk -v a="$lr" -v b="$nr" 'BEGIN {print 100 * a / b}')"
  read -r tr tp _ < <(run_wrk "$c" "http://127.0.0.1:$luma_port/mcp/tools" -s "$work/tools_list.lua")
  printf '%-28s %6s %12s %12s %14s %13s %7.0f%%\n' "POST tools/list (vs health)" "$c" "$tr" "$tp" "$nr" "$np" \
    "$(awk -v a="$tr" -v b="$nr" 'BEGIN {print 100 * a / b}')"
  bench_lines+=("$c $lr $lp $nr $np $tr $tp")
done

before=$(rss)
read -r _ _ requests < <(seconds=150 LIMIT=500000 run_wrk 16 "http://127.0.0.1:$luma_port/mcp/health" -s "$work/count.lua")
after=$(rss)
echo "VmRSS before: ${before} kB, after ${requests} health requests: ${after} kB (growth $((after - before)) kB)"

# Machine-readable lines for bench/run-all.sh: BENCH|figure|luma|peer|unit|target|met
for l in "${bench_lines[@]}"; do
  awk -v line="$l" '
    BEGIN {
      split(line, f, " "); c = f[1]
      hit = (f[2] >= 0.7 * f[4]) ? "yes" : "no"; p99 = (f[3] < 5) ? "yes" : "no"
      list = (f[6] >= 0.5 * f[4]) ? "yes" : "no"
      printf "BENCH|GET /mcp/health req/s, %d conns|%s|%s|req/s|%s|%s\n", c, f[2], f[4],
             (c == 16 ? ">= 70% of nginx" : "-"), (c == 16 ? hit : "-")
      printf "BENCH|GET /mcp/health p99, %d conns|%.3f|%.3f|ms|%s|%s\n", c, f[3], f[5],
             (c == 16 ? "< 5 ms" : "-"), (c == 16 ? p99 : "-")
      printf "BENCH|POST tools/list req/s (peer: nginx health), %d conns|%s|%s|req/s|>= 50%% of nginx health|%s\n",
             c, f[6], f[4], list
    }'
done
echo "BENCH|VmRSS growth over ${requests} health requests|$((after - before))|-|kB|< 1024 kB|$( ((after - before < 1024)) && echo yes || echo no)"
