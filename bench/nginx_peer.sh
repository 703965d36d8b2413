# shellcheck shell=bash
# Sourced by the benchmarks that compare luma's health endpoint with nginx:
# start_nginx_peer WORKERS LUMA_PORT NGINX_PORT copies luma's /mcp/health reply into a document
# root under $work, starts nginx (WORKERS worker processes, daemon off) serving those bytes at the
# same path on 127.0.0.1:NGINX_PORT, adds its PID to the caller's `pids` and waits until it answers
# the same bytes. Needs $work (a scratch folder) and the array `pids` of the caller.
start_nginx_peer() {
  local workers=$1 luma_port=$2 nginx_port=$3
  mkdir -p "$work/www/mcp"
  curl -sf "http://127.0.0.1:$luma_port/mcp/health" >"$work/www/mcp/health"
  cat >"$work/nginx.conf" <<NGINX
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
    access_log /dev/null;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/www;
        location = /mcp/health { default_type application/json; }
    }
}
NGINX
  nginx -c "$work/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  local _
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/mcp/health" >/dev/null && break; sleep 0.1; done
  cmp <(curl -sf "http://127.0.0.1:$nginx_port/mcp/health") "$work/www/mcp/health"
}
