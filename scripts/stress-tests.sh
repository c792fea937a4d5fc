#!/usr/bin/env bash
# Runs the test suites of a preset again and again on a loaded machine and lists every test that
# failed at least once: each run is ctest with twice as many jobs as cores while stress-ng keeps
# every core busy. The preset is configured and built first.
#   scripts/stress-tests.sh [--runs N] [--cpus LIST] [--keep-going] PRESET [-- CTEST_ARGS...]
# --runs N      runs (default 5); without --keep-going it stops at the first run with a failure
# --cpus LIST   run tests and load on these CPUs only (taskset syntax, e.g. 0,1 for a 2-core
#               machine); default: every core
# Logs go to build/PRESET/stress/run-K.log. Exit status 0 when every run was clean.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5 cpus="" keep=0 preset=""
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --keep-going) keep=1; shift ;;
    --) shift; ctest_args=("$@"); break ;;
    -*) echo "stress-tests.sh: unknown option '$1'" >&2; exit 2 ;;
    *) preset=$1; shift ;;
  esac
done
[ -n "$preset" ] || { sed -n '2,10p' "$0" >&2; exit 2; }
scripts/deps.sh stress

pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  cores=$(taskset -c "$cpus" nproc)
else
  cores=$(nproc)
fi
jobs=$((2 * cores))

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --parallel "$(nproc)"

logs="build/$preset/stress"
mkdir -p "$logs"
load_pid=""
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
  load_pid=""
}
trap stop_load EXIT

declare -A failed=()
clean=0 streak=0 best=0
for ((k = 1; k <= runs; k++)); do
  "${pin[@]}" stress-ng --cpu "$cores" --quiet >/dev/null 2>&1 &
  load_pid=$!
  log="$logs/run-$k.log"
  start=$SECONDS
  status=0
  "${pin[@]}" ctest --preset "$preset" --parallel "$jobs" "${ctest_args[@]}" >"$log" 2>&1 ||
    status=$?
  stop_load
  names=$(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p')
  if [ "$status" -eq 0 ]; then
    clean=$((clean + 1)) streak=$((streak + 1))
    echo "run $k/$runs: clean ($((SECONDS - start)) s, $jobs jobs on $cores cores under load)" >&2
  else
    streak=0
    [ -n "$names" ] || names="ctest-exit-$status"
    for n in $names; do failed[$n]=$((${failed[$n]:-0} + 1)); done
    echo "run $k/$runs: failed: $(echo $names) ($((SECONDS - start)) s; log $log)" >&2
  fi
  [ "$streak" -gt "$best" ] && best=$streak
  if [ "$status" -ne 0 ] && [ "$keep" -eq 0 ]; then break; fi
done

echo "$preset: $clean clean of $((k > runs ? runs : k)) runs, longest clean streak $best" >&2
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed at least once:" >&2
  for n in "${!failed[@]}"; do echo "  $n (${failed[$n]}x)" >&2; done
  exit 1
fi
