#!/usr/bin/env bash
# Figures under hostile load, loopback only, each beside its peer in the same run:
#   - POST tools/call list_commands req/s against POST tools/list on the same luma, and against
#     the official MCP TypeScript SDK server (npm, as tests/e2e/sdk installs it) serving the same
#     catalog and the same list_commands result (bench/sdk_peer.mjs);
#   - the same call declared as the stateless revision 2026-07-28 (its headers and _meta) against
#     the undeclared call;
#   - GET /mcp/health p99 at 256 connections against nginx with one worker serving the same bytes;
#   - GET /mcp/health p99 while 10,000 idle connections are held open, and while 10,000 connections
#     that each sent one byte of a request (and stalled) are held: the cap filled by slow clients;
#   - one host_logs call, then ten parallel ones, that each return 15 MB (a fake journalctl first
#     on luma's PATH): the growth of the peak resident size, and the resident size 10 s after the
#     last reply;
#   - ten parallel tasks/result of one finished host_logs task of 15 MB: the peak resident size;
#   - GET /mcp/health p99 while 64 streamed host_logs calls are never read by their clients: slow
#     ones (20 s each), and ones of 15 MB each;
#   - with LUMA_BASELINE_BUILD set to another build folder (e.g. of the previous commit), the same
#     list_commands call against that build's luma, started beside this one in the same run.
# wrk and nginx come from Debian, node from the system.
# Usage: [LUMA_BASELINE_BUILD=dir] bench/load.sh [build-dir] [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/setup.sh
. bench/setup.sh
build=${1:-$bench_build_dir}
seconds=${2:-5}
baseline=${LUMA_BASELINE_BUILD:-}

need_commands wrk:wrk nginx:nginx-light
sdk=tests/e2e/sdk
if [ ! -d "$sdk/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$sdk" && npm ci --no-audit --no-fund >/dev/null)
fi
build_luma "$build"
make_workdir

luma_port=18241
nginx_port=18242
peer_port=18243
baseline_port=18244

# host_logs runs journalctl: this one prints 15 MB of log lines, whatever it is asked.
mkdir -p "$work/bin"
# Asked for 7 lines, it is a slow journal instead: 20 s, then two lines.
cat >"$work/bin/journalctl" <<'SH'
#!/bin/sh
if [ "$2" = 7 ]; then sleep 20; printf 'Dec 15 10:00:00 web-1 app[1234]: started\nDec 15 10:00:20 web-1 app[1234]: done\n'; exit 0; fi
yes 'Dec 15 10:00:00 web-1 app[1234]: GET /api/orders 200 12ms - a busy service logging every request' | head -c 15000000
SH
chmod 755 "$work/bin/journalctl"

write_config "mcp:
    enabled: true
    port: $luma_port"
PATH="$work/bin:$PATH" start_luma "http://127.0.0.1:$luma_port/mcp/health"
if [ -n "$baseline" ]; then
  sed "s/port: $luma_port/port: $baseline_port/" "$work/config.yaml" >"$work/baseline.yaml"
  LUMA_PUBLIC_IP_URL=http://127.0.0.1:9/ "$baseline/luma" -config "$work/baseline.yaml" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$baseline_port/mcp/health" >/dev/null && break; sleep 0.1; done
fi

rpc() {  # URL BODY [extra curl args]
  local url=$1 body=$2; shift 2
  curl -sf -X POST -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    --data "$body" "$@" "$url"
}
list_body='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
call_body='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_commands","arguments":{}}}'
stateless_body='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_commands","arguments":{},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"wrk","version":"1"},"io.modelcontextprotocol/clientCapabilities":{}}}}'

# The peer serves luma's own catalog and list_commands result.
rpc "http://127.0.0.1:$luma_port/mcp/tools" "$list_body" >"$work/tools.json"
rpc "http://127.0.0.1:$luma_port/mcp/tools" "$call_body" >"$work/call.json"
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
tools = json.load(open(f"{work}/tools.json"))["result"]["tools"]
call = json.load(open(f"{work}/call.json"))["result"]
json.dump({"tools": tools, "listCommands": call}, open(f"{work}/catalog.json", "w"))
print(f"catalog: {len(tools)} tools")
PY
mkdir -p "$work/peer"
cp bench/sdk_peer.mjs "$work/peer/"
ln -s "$PWD/$sdk/node_modules" "$work/peer/node_modules"
node "$work/peer/sdk_peer.mjs" "$peer_port" "$work/catalog.json" &
pids+=($!)
for _ in $(seq 100); do rpc "http://127.0.0.1:$peer_port/mcp" "$list_body" >/dev/null 2>&1 && break; sleep 0.1; done
python3 - "$work" "$(rpc "http://127.0.0.1:$peer_port/mcp" "$call_body")" <<'PY'
import json, sys
work, reply = sys.argv[1], sys.argv[2]
same = json.loads(reply)["result"] == json.load(open(f"{work}/catalog.json"))["listCommands"]
print("peer list_commands result equals luma's:", same)
sys.exit(0 if same else 1)
PY

# nginx with one worker serves luma's health bytes.
start_nginx_peer 1 http "$luma_port" "$nginx_port"

for name in list call stateless; do
  body_var="${name}_body"
  cat >"$work/$name.lua" <<LUA
wrk.method = "POST"
wrk.body = '${!body_var}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
LUA
done
cat >>"$work/stateless.lua" <<'LUA'
wrk.headers["MCP-Protocol-Version"] = "2026-07-28"
wrk.headers["Mcp-Method"] = "tools/call"
wrk.headers["Mcp-Name"] = "list_commands"
LUA

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$luma_pid/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$luma_pid/status"; }

echo "warming up"
run_wrk 16 "http://127.0.0.1:$luma_port/mcp/tools" -s "$work/call.lua" >/dev/null
run_wrk 16 "http://127.0.0.1:$peer_port/mcp" -s "$work/call.lua" >/dev/null

rpc "http://127.0.0.1:$luma_port/mcp/tools" "$stateless_body" -H 'MCP-Protocol-Version: 2026-07-28' \
  -H 'Mcp-Method: tools/call' -H 'Mcp-Name: list_commands' | grep -q '"resultType":"complete"'
# Two calls compared on a shared machine: six pairs of runs back to back, the order swapped in
# every other pair, and the ratio (B over A) is the median of the pairs' ratios. The load drifts
# between runs; within a pair it mostly does not, and a neighbour's burst decides one pair at most.
# Sets pair_ratio, a_runs and b_runs, and prints the runs.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
max() { printf '%s\n' "$@" | sort -g | tail -1; }
paired_runs() {  # LABEL-A URL-A LUA-A LABEL-B URL-B LUA-B
  local pair a b ratios=()
  a_runs=() b_runs=()
  for pair in 1 2 3 4 5 6; do
    if ((pair % 2)); then
      read -r a _ < <(run_wrk 16 "$2" -s "$3")
      read -r b _ < <(run_wrk 16 "$5" -s "$6")
    else
      read -r b _ < <(run_wrk 16 "$5" -s "$6")
      read -r a _ < <(run_wrk 16 "$2" -s "$3")
    fi
    a_runs+=("$a") b_runs+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.4f", b / a}')")
  done
  pair_ratio=$(median "${ratios[@]}")
  echo "tools/call list_commands req/s: $1 ${a_runs[*]}; $4 ${b_runs[*]}; pair ratios ${ratios[*]}"
}
tools_url="http://127.0.0.1:$luma_port/mcp/tools"
read -r _ call_p99 _ < <(run_wrk 16 "$tools_url" -s "$work/call.lua")
paired_runs undeclared "$tools_url" "$work/call.lua" "declared 2026-07-28" "$tools_url" "$work/stateless.lua"
call_rps=$(max "${a_runs[@]}")
undeclared_rps=$(median "${a_runs[@]}") stateless_rps=$(median "${b_runs[@]}") stateless_ratio=$pair_ratio
# This build against the baseline build, the same way.
base_ratio=-
if [ -n "$baseline" ]; then
  base_url="http://127.0.0.1:$baseline_port/mcp/tools"
  run_wrk 16 "$base_url" -s "$work/call.lua" >/dev/null
  paired_runs baseline "$base_url" "$work/call.lua" "this build" "$tools_url" "$work/call.lua"
  base_ratio=$pair_ratio
  base_rps=$(median "${a_runs[@]}")
  this_rps=$(median "${b_runs[@]}")
fi
read -r list_rps list_p99 _ < <(run_wrk 16 "http://127.0.0.1:$luma_port/mcp/tools" -s "$work/list.lua")
read -r peer_rps peer_p99 _ < <(run_wrk 16 "http://127.0.0.1:$peer_port/mcp" -s "$work/call.lua")
echo "tools/call list_commands: luma $call_rps req/s (p99 $call_p99 ms), tools/list $list_rps req/s, SDK server $peer_rps req/s (p99 $peer_p99 ms)"

# host_logs calls of 15 MB each: one alone here, on a quiet server, and ten at once after the
# connection floods below. Sets growth_mb (the peak resident size above the start) and after_mb
# (the resident size 10 s after the replies, above the start), in MiB like every figure here
# (1.2 x 15,000,000 bytes is 17 of them).
logs_calls() {  # COUNT
  local n=$1 i p start_rss start_hwm peak_kb after_rss reply_bytes callers=()
  start_rss=$(rss_kb)
  echo 5 >"/proc/$luma_pid/clear_refs" 2>/dev/null || true  # the peak counts from here (root only)
  start_hwm=$(hwm_kb)
  for i in $(seq "$n"); do
    rpc "http://127.0.0.1:$luma_port/mcp/tools" \
      '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/call","params":{"name":"host_logs","arguments":{"lines":100000}}}' \
      -o "$work/logs$i.json" &
    callers+=($!)
  done
  for p in "${callers[@]}"; do wait "$p" || true; done
  peak_kb=$(hwm_kb)
  reply_bytes=$(stat -c %s "$work/logs1.json")
  sleep 10
  after_rss=$(rss_kb)
  growth_mb=$(( (peak_kb - (start_hwm > start_rss ? start_hwm : start_rss)) / 1024 ))
  after_mb=$(( (after_rss - start_rss) / 1024 ))
  echo "host_logs x$n (reply $reply_bytes bytes each): RSS $start_rss kB at start, peak $peak_kb kB, $after_rss kB 10 s later"
}
logs_calls 1
one_growth_mb=$growth_mb one_after_mb=$after_mb

read -r h_rps h_p99 _ < <(run_wrk 256 "http://127.0.0.1:$luma_port/mcp/health")
read -r n_rps n_p99 _ < <(run_wrk 256 "http://127.0.0.1:$nginx_port/mcp/health")
echo "health at 256 connections: luma $h_rps req/s p99 $h_p99 ms; nginx (1 worker) $n_rps req/s p99 $n_p99 ms"

# 10,000 connections held by one process, each silent or each having sent the first byte of a
# request (luma closes the longest waiting beyond its cap, and the stalled ones after the head
# time of 10 s: the run begins at once).
hold_connections() {  # idle|byte
  python3 - "$luma_port" 10000 "$1" >"$work/holder.out" 2>&1 <<'PY' &
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, n, kind = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    if kind == "byte":
        s.send(b"G")
    held.append(s)
print("holding", len(held), flush=True)
time.sleep(300)
PY
  holder=$!
  pids+=("$holder")
  for _ in $(seq 300); do grep -q holding "$work/holder.out" && break; sleep 0.1; done
  cat "$work/holder.out"
}
hold_connections idle
sleep 1
read -r i_rps i_p99 _ < <(run_wrk 16 "http://127.0.0.1:$luma_port/mcp/health")
luma_fds=$(ls "/proc/$luma_pid/fd" | wc -l)
echo "health with 10,000 idle connections held: $i_rps req/s p99 $i_p99 ms; luma holds $luma_fds descriptors"
kill "$holder" 2>/dev/null || true
sleep 1
hold_connections byte
read -r s_rps s_p99 _ < <(run_wrk 16 "http://127.0.0.1:$luma_port/mcp/health")
echo "health with 10,000 one-byte connections held: $s_rps req/s p99 $s_p99 ms"
kill "$holder" 2>/dev/null || true
sleep 1

logs_calls 10

# The same 15 MB outcome fetched by ten clients at once from a finished task (2025-11-25 task
# calls): the replies are written in pieces from the one held outcome. Sets task_growth_mb (the
# peak resident size above the start, before the task ran) and result_growth_mb (the peak above
# the size with the outcome held, while the ten replies went out).
task_results() {
  local i p start_rss held_kb peak_kb reply_bytes task_id status="" callers=()
  local task_headers=(-H 'MCP-Protocol-Version: 2025-11-25')
  start_rss=$(rss_kb)
  echo 5 >"/proc/$luma_pid/clear_refs" 2>/dev/null || true
  task_id=$(rpc "http://127.0.0.1:$luma_port/mcp/tools" \
    '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"host_logs","arguments":{"lines":100000},"task":{}}}' \
    "${task_headers[@]}" | python3 -c 'import json, sys; print(json.load(sys.stdin)["result"]["task"]["taskId"])')
  for _ in $(seq 300); do
    status=$(rpc "http://127.0.0.1:$luma_port/mcp/tools" \
      '{"jsonrpc":"2.0","id":2,"method":"tasks/get","params":{"taskId":"'"$task_id"'"}}' "${task_headers[@]}" |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["result"]["status"])')
    [ "$status" = working ] || break
    sleep 0.2
  done
  held_kb=$(rss_kb)
  for i in $(seq 10); do
    rpc "http://127.0.0.1:$luma_port/mcp/tools" \
      '{"jsonrpc":"2.0","id":'"$i"',"method":"tasks/result","params":{"taskId":"'"$task_id"'"}}' \
      "${task_headers[@]}" -o "$work/result$i.json" &
    callers+=($!)
  done
  for p in "${callers[@]}"; do wait "$p" || true; done
  peak_kb=$(hwm_kb)
  reply_bytes=$(stat -c %s "$work/result1.json")
  task_growth_mb=$(( (peak_kb - start_rss) / 1024 ))
  result_growth_mb=$(( (peak_kb - held_kb) / 1024 ))
  echo "tasks/result x10 of one task ($status; reply $reply_bytes bytes each): RSS $start_rss kB at start, $held_kb kB with the outcome held, peak $peak_kb kB"
}
task_results

# 64 streamed host_logs calls (a progress token, so each reply is a stream of events) whose
# clients never read: health stays quick while they run. `slow`: a 20 s journal, so the streams
# carry keep-alives and then their results; `large`: 15 MB each, so every stream fills its
# bound and is given up while 64 journals of 15 MB are read at once (on two cores that is mostly
# the work itself). Sets stream_p99.
unread_streams() {  # slow|large
  local lines=7
  [ "$1" = large ] && lines=100000
  python3 - "$luma_port" 64 "$lines" >"$work/streams.out" 2>&1 <<'PY' &
import socket, sys, time
port, n, lines = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
body = ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"host_logs",'
        '"arguments":{"lines":' + lines + '},"_meta":{"progressToken":1}}}')
request = ("POST /mcp/tools HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Accept: application/json, text/event-stream\r\nMCP-Protocol-Version: 2025-11-25\r\n"
           f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(request)
    held.append(s)
print("streams", len(held), flush=True)
time.sleep(120)
PY
  local streams=$!
  pids+=("$streams")
  for _ in $(seq 100); do grep -q streams "$work/streams.out" && break; sleep 0.1; done
  sleep 1
  local rps
  read -r rps stream_p99 _ < <(run_wrk 16 "http://127.0.0.1:$luma_port/mcp/health")
  echo "health with 64 unread $1 streams: $rps req/s p99 $stream_p99 ms; RSS $(rss_kb) kB"
  kill "$streams" 2>/dev/null || true
  sleep 2
}
unread_streams slow
slow_stream_p99=$stream_p99
unread_streams large
large_stream_p99=$stream_p99

met() { awk -v ok="$1" 'BEGIN {print (ok ? "yes" : "no")}'; }
echo "BENCH|tools/call list_commands req/s (peer: tools/list on luma), 16 conns|$call_rps|$list_rps|req/s|>= 0.35 x tools/list|$(met "$(awk -v a="$call_rps" -v b="$list_rps" 'BEGIN {print (a >= 0.35 * b)}')")"
echo "BENCH|tools/call list_commands declared 2026-07-28 req/s (peer: undeclared; median of six paired ratios $stateless_ratio; medians of the runs), 16 conns|$stateless_rps|$undeclared_rps|req/s|>= 0.9 x undeclared|$(met "$(awk -v r="$stateless_ratio" 'BEGIN {print (r >= 0.9)}')")"
echo "BENCH|tools/call list_commands req/s (peer: MCP TypeScript SDK server), 16 conns|$call_rps|$peer_rps|req/s|>= 20 x the SDK server|$(met "$(awk -v a="$call_rps" -v b="$peer_rps" 'BEGIN {print (a >= 20 * b)}')")"
echo "BENCH|GET /mcp/health p99, 256 conns (peer: nginx, 1 worker)|$h_p99|$n_p99|ms|<= nginx|$(met "$(awk -v a="$h_p99" -v b="$n_p99" 'BEGIN {print (a <= b)}')")"
echo "BENCH|GET /mcp/health p99 with 10,000 idle connections held, 16 conns|$i_p99|-|ms|< 10 ms|$(met "$(awk -v a="$i_p99" 'BEGIN {print (a < 10)}')")"
echo "BENCH|GET /mcp/health p99 with 10,000 one-byte stalled connections held, 16 conns (peer: the idle case)|$s_p99|$i_p99|ms|< 10 ms|$(met "$(awk -v a="$s_p99" 'BEGIN {print (a < 10)}')")"
if [ "$base_ratio" != - ]; then
  echo "BENCH|tools/call list_commands req/s, this build / baseline build ($baseline; median of six paired ratios $base_ratio; medians of the runs), 16 conns|$this_rps|$base_rps|req/s|>= 0.95 x baseline|$(met "$(awk -v r="$base_ratio" 'BEGIN {print (r >= 0.95)}')")"
fi
echo "BENCH|peak RSS growth, one host_logs call of 15 MB|$one_growth_mb|-|MB|<= 1.2 x the output (17 MB)|$(met "$((one_growth_mb <= 17))")"
echo "BENCH|RSS 10 s after that reply, above the start|$one_after_mb|-|MB|<= 64 MB|$(met "$((one_after_mb <= 64))")"
echo "BENCH|peak RSS growth, 10 parallel host_logs calls of 15 MB|$growth_mb|-|MB|<= 1.2 x the output (171 MB)|$(met "$((growth_mb <= 171))")"
echo "BENCH|RSS 10 s after those replies, above the start|$after_mb|-|MB|<= 64 MB|$(met "$((after_mb <= 64))")"
echo "BENCH|peak RSS growth, 10 parallel tasks/result of one 15 MB outcome (from before the task; growth while replying: $result_growth_mb MB)|$task_growth_mb|-|MB|<= 1.2 x the output (171 MB)|$(met "$((task_growth_mb <= 171))")"
echo "BENCH|GET /mcp/health p99 while 64 streamed calls of 20 s are never read, 16 conns (peer: the idle case)|$slow_stream_p99|$i_p99|ms|< 10 ms|$(met "$(awk -v a="$slow_stream_p99" 'BEGIN {print (a < 10)}')")"
echo "BENCH|GET /mcp/health p99 while 64 streamed calls of 15 MB each are never read, 16 conns (peer: the idle case)|$large_stream_p99|$i_p99|ms|-|-"
