# Sourced by the benchmarks after `cd` to the project root: the steps each of them starts with.
#   need_commands CMD:PACKAGE ...  installs the Debian packages of the commands that are missing
#   build_luma BUILD-DIR           configures a Release build there when it has none; builds luma
#   make_workdir                   sets $work, a scratch folder that nginx's unprivileged workers
#                                  can read, and the array `pids`; at exit those processes are
#                                  killed and the folder removed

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
