# Sourced by the benchmarks that need a crowded process table: start_sleepers COUNT starts COUNT
# sleeping processes and stops them (by PID) when the script exits or is interrupted.
sleeper_pids=()
stop_sleepers() {
  if ((${#sleeper_pids[@]})); then
    kill "${sleeper_pids[@]}" 2>/dev/null || true
    wait "${sleeper_pids[@]}" 2>/dev/null || true
  fi
}
start_sleepers() {
  trap stop_sleepers EXIT INT TERM
  local i
  for ((i = 0; i < $1; i++)); do
    sleep 3600 &
    sleeper_pids+=("$!")
  done
  echo "started ${#sleeper_pids[@]} sleeping processes; $(ls -d /proc/[0-9]* | wc -l) processes in all"
}
