# shellcheck shell=bash
# Sourced by the benchmarks after `cd` to the project root: the steps each of them starts with.
#   need_commands CMD:PACKAGE ...  installs the Debian packages of the commands that are missing
#   build_luma BUILD-DIR [TARGET ...]
#                                  the one benchmark build: configures BUILD-DIR (by default
#                                  build-bench, see bench_build_dir) as a Release build without
#                                  tests when it has none, then builds the TARGETs (default: luma);
#                                  on failure prints the end of the build's output and exits
#   make_workdir                   sets $work, a scratch folder that nginx's unprivileged workers
#                                  can read, and the array `pids`; at exit those processes are
#                                  killed and the folder removed
#   write_config SECTIONS          writes $work/config.yaml: a server whose heartbeat goes nowhere
#                                  once an hour, then the YAML SECTIONS
#   start_luma HEALTH-URL [CURL-ARG ...]
#                                  starts $build/luma on that file (its log discarded, the public
#                                  IP lookup kept off the network), sets luma_pid, adds it to
#                                  `pids` and waits until curl gets HEALTH-URL
#   run_wrk [-t THREADS] CONNECTIONS URL [WRK-ARG ...]
#                                  wrk for the caller's $seconds seconds (1 thread below 2 connections, else 2,
#                                  unless THREADS is given), killed 30 s after it should have
#                                  ended; prints "req/s p99-in-ms requests"
#   start_nginx_peer WORKERS SCHEME LUMA-PORT NGINX-PORT [DIRECTIVE ...]
#                                  nginx beside luma (see write_nginx_conf), serving a copy of
#                                  luma's /mcp/health reply at the same path; SCHEME https makes
#                                  both sides TLS with $work/cert.pem, $work/key.pem, trusted
#                                  through $work/ca.pem; waits until nginx answers the same bytes
#   write_nginx_conf WORKERS LISTEN [DIRECTIVE ...]
#                                  writes $work/nginx.conf: WORKERS worker processes, no access
#                                  log, one server on LISTEN with the DIRECTIVEs, serving $work/www

# The build folder a benchmark uses when none is given (read by the scripts that source this).
# shellcheck disable=SC2034
bench_build_dir=build-bench

need_commands() {
  local pair missing=()
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
  done
  if ((${#missing[@]})); then
    # RUNLEVEL=1 keeps a package from starting its own daemon (nginx on port 80).
    RUNLEVEL=1 DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

build_luma() {
  local dir=$1 out
  shift
  local targets=("$@")
  ((${#targets[@]})) || targets=(luma)
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMA_TESTS=OFF -DLUMA_BENCH=ON >/dev/null
  fi
  if ! out=$(cmake --build "$dir" -j "${LUMA_JOBS:-2}" --target "${targets[@]}" 2>&1); then
    printf '%s\n' "$out" | tail -20 >&2
    echo "build of ${targets[*]} in $dir failed" >&2
    exit 1
  fi
}

make_workdir() {
  work=$(mktemp -d)
  chmod 755 "$work"
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"' EXIT
}

write_config() {
  cat >"$work/config.yaml" <<YAML
server:
    id: bench
    name: bench
heartbeat_webhook_url: http://127.0.0.1:9/heartbeat
interval_seconds: 3600
$1
YAML
}

start_luma() {
  local url=$1 _
  shift
  LUMA_PUBLIC_IP_URL=http://127.0.0.1:9/ "$build/luma" -config "$work/config.yaml" >/dev/null 2>&1 &
  luma_pid=$!
  pids+=("$luma_pid")
  for _ in $(seq 50); do curl -sf "$@" "$url" >/dev/null && break; sleep 0.1; done
}

run_wrk() {
  local threads=
  if [ "$1" = -t ]; then threads=$2; shift 2; fi
  local conns=$1 url=$2 out
  shift 2
  [ -n "$threads" ] || threads=$((conns < 2 ? 1 : 2))
  out=$(timeout $((seconds + 30)) wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "$@" "$url")
  awk '/^Requests\/sec:/ {rps = $2}
       /requests in/ {n = $1}
       $1 == "99%" {t = $2; p99 = t ~ /us$/ ? t / 1000 : t ~ /ms$/ ? t + 0 : t ~ /s$/ ? t * 1000 : t}
       END {printf "%s %.3f %s\n", rps, p99, n}' <<<"$out"
}

write_nginx_conf() {
  local workers=$1 listen=$2 directive
  shift 2
  {
    cat <<NGINX
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
    access_log /dev/null;
    server {
        listen $listen;
NGINX
    for directive in "$@"; do printf '        %s;\n' "$directive"; done
    cat <<NGINX
        root $work/www;
        location = /mcp/health { default_type application/json; }
    }
}
NGINX
  } >"$work/nginx.conf"
}

start_nginx_peer() {
  local workers=$1 scheme=$2 luma_port=$3 nginx_port=$4 _
  shift 4
  local curl_args=() listen="127.0.0.1:$nginx_port" tls=()
  if [ "$scheme" = https ]; then
    curl_args=(--cacert "$work/ca.pem")
    listen+=" ssl"
    tls=("ssl_certificate $work/cert.pem" "ssl_certificate_key $work/key.pem")
  fi
  mkdir -p "$work/www/mcp"
  curl -sf "${curl_args[@]}" "$scheme://127.0.0.1:$luma_port/mcp/health" >"$work/www/mcp/health"
  write_nginx_conf "$workers" "$listen" "${tls[@]}" "$@"
  nginx -c "$work/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  for _ in $(seq 50); do curl -sf "${curl_args[@]}" "$scheme://127.0.0.1:$nginx_port/mcp/health" >/dev/null && break; sleep 0.1; done
  cmp <(curl -sf "${curl_args[@]}" "$scheme://127.0.0.1:$nginx_port/mcp/health") "$work/www/mcp/health"
}
