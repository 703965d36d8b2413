#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and runs each for a while
# from its seed corpus. Findings are written to build-fuzz/findings/<target>/; the script fails
# when any target finds a crash, a leak or a sanitizer report.
#
# Usage: fuzz/run.sh [seconds-per-target] [target...]   (default 30 s, every target)
# Env:   LUMA_FUZZ_BUILD (build dir, default build-fuzz), LUMA_JOBS (build jobs, default 2),
#        LUMA_FUZZ_WORKERS (targets fuzzed at once, default 1)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build=${LUMA_FUZZ_BUILD:-build-fuzz}
workers=${LUMA_FUZZ_WORKERS:-1}

cxx=$(command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found (scripts/bootstrap test installs clang)" >&2
  exit 1
fi

echo "=== configure $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMA_FUZZ=ON -DLUMA_TESTS=OFF -DLUMA_BENCH=OFF -DLUMA_STATIC_LIBS=OFF >/dev/null

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/fuzz_*.cpp; do
    t=$(basename "$f" .cpp)
    targets+=("${t#fuzz_}")
  done
fi

echo "=== build ${targets[*]}"
cmake --build "$build" -j "${LUMA_JOBS:-2}" --target "${targets[@]/#/fuzz_}"

run_one() {  # target -> 0 when clean
  local t=$1
  local out="$build/findings/$t" work="$build/corpus/$t"
  mkdir -p "$out" "$work"
  rm -f "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*  # from an earlier run
  # New inputs go to the scratch corpus; the committed seeds are only read.
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536
              -artifact_prefix="$out/" -print_final_stats=1)
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  if "$build/fuzz/fuzz_$t" "${args[@]}" "$work" "fuzz/corpus/$t" >"$out/log" 2>&1; then
    echo "fuzz $t: ok ($(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$out/log" | awk '{print $2}') runs in ${seconds}s)"
  else
    echo "fuzz $t: FAILED (see $out/log)"
    grep -A30 -m1 -E 'ERROR: |FUZZ_CHECK|runtime error' "$out/log" | head -40
    return 1
  fi
}

echo "=== fuzz ${seconds}s each"
failed=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if ((${#pids[@]} >= workers)); then
    wait "${pids[0]}" || failed=$((failed + 1))
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=$((failed + 1)); done
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
((failed == 0))
