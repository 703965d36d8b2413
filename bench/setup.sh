# shellcheck shell=bash
# Sourced by the benchmarks after `cd` to the project root: the steps each of them starts with.
#   need_commands CMD:PACKAGE ...  installs the Debian packages of the commands that are missing
#   build_luma BUILD-DIR           configures a Release build there when it has none; builds luma
#   make_workdir                   sets $work, a scratch folder that nginx's unprivileged workers
#                                  can read, and the array `pids`; at exit those processes are
#                                  killed and the folder removed
#   write_config SECTIONS          writes $work/config.yaml: a server whose heartbeat goes nowhere
#                                  once an hour, then the YAML SECTIONS
#   start_luma HEALTH-URL [CURL-ARG ...]
#                                  starts $build/luma on that file (its log discarded, the public
#                                  IP lookup kept off the network), sets luma_pid, adds it to
#                                  `pids` and waits until curl gets HEALTH-URL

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
  local build=$1
  if [ ! -x "$build/luma" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMA_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target luma >/dev/null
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
