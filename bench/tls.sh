#!/usr/bin/env bash
# HTTPS on the MCP port side by side with nginx (1 worker, TLS) in the same run, loopback only,
# both with the same RSA-2048 certificate, the same protocols (TLS 1.2 and 1.3), ciphers and
# session tickets, nginx serving luma's /mcp/health bytes as a static file:
#   - keep-alive: wrk on GET /mcp/health over HTTPS, 16 connections, req/s;
#   - new connections: `openssl s_time -new` clients in parallel, each connection a full
#     handshake (no resumption), one HTTP/1.0 GET of /mcp/health, then the close; connections/s.
# RSA makes the handshake cost sit on the server (signing), where it is measured; an ECDSA
# certificate would leave the clients (verifying) as the bottleneck on a small machine.
# wrk resumes sessions when it reconnects, so it cannot measure full handshakes.
# Usage: bench/tls.sh [build-dir] [seconds-per-run]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/setup.sh
. bench/setup.sh
build=${1:-$bench_build_dir}
seconds=${2:-5}
clients=${LUMA_TLS_CLIENTS:-8}

need_commands wrk:wrk nginx:nginx-light openssl:openssl
build_luma "$build"
make_workdir

# A certificate authority and the server's certificate for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=bench CA" \
  -days 2 2>/dev/null
openssl req -new -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/req.csr" -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$work/ext"
openssl x509 -req -in "$work/req.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial 0x42 -days 2 \
  -extfile "$work/ext" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem"

luma_port=18241
nginx_port=18242
write_config "mcp:
    enabled: true
    port: $luma_port
    tls:
        cert_file: $work/cert.pem
        key_file: $work/key.pem"
start_luma "https://127.0.0.1:$luma_port/mcp/health" --cacert "$work/ca.pem"

start_nginx_peer 1 https "$luma_port" "$nginx_port" "ssl_protocols TLSv1.2 TLSv1.3" \
  "ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305" \
  "ssl_prefer_server_ciphers on" "ssl_session_tickets on"

# keepalive PORT -> req/s
keepalive() {
  local rps _
  read -r rps _ < <(run_wrk 16 "https://127.0.0.1:$1/mcp/health")
  echo "$rps"
}

# handshakes PORT -> new connections/s over $clients parallel clients
handshakes() {
  local port=$1 i start end total=0
  start=$(date +%s.%N)
  for i in $(seq "$clients"); do
    timeout $((seconds + 30)) openssl s_time -connect "127.0.0.1:$port" -new -time "$seconds" -www /mcp/health \
      >"$work/s_time.$i" 2>&1 &
  done
  wait $(jobs -p | tail -n "$clients") 2>/dev/null || true
  end=$(date +%s.%N)
  for i in $(seq "$clients"); do
    total=$((total + $(awk '/connections in .* real seconds/ {print $1}' "$work/s_time.$i")))
  done
  awk -v n="$total" -v a="$start" -v b="$end" 'BEGIN {printf "%.0f\n", n / (b - a)}'
}

echo "warming up"
keepalive "$luma_port" >/dev/null
keepalive "$nginx_port" >/dev/null

lk=$(keepalive "$luma_port")
nk=$(keepalive "$nginx_port")
lh=$(handshakes "$luma_port")
nh=$(handshakes "$nginx_port")
printf '%-40s %12s %12s %7s\n' "case" "luma" "nginx" "ratio"
printf '%-40s %12s %12s %6.0f%%\n' "HTTPS GET /mcp/health keep-alive req/s" "$lk" "$nk" \
  "$(awk -v a="$lk" -v b="$nk" 'BEGIN {print 100 * a / b}')"
printf '%-40s %12s %12s %6.0f%%\n' "new TLS connections/s (full handshake)" "$lh" "$nh" \
  "$(awk -v a="$lh" -v b="$nh" 'BEGIN {print 100 * a / b}')"

# Machine-readable lines for bench/run-all.sh: BENCH|figure|luma|peer|unit|target|met
met() { awk -v a="$1" -v b="$2" 'BEGIN {print (a >= 0.7 * b) ? "yes" : "no"}'; }
echo "BENCH|HTTPS GET /mcp/health req/s, 16 keep-alive conns|$lk|$nk|req/s|>= 70% of nginx|$(met "$lk" "$nk")"
echo "BENCH|new TLS connections/s, full handshake, $clients clients|$lh|$nh|conn/s|>= 70% of nginx|$(met "$lh" "$nh")"
