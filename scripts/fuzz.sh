#!/usr/bin/env bash
# Fuzzing runs with libFuzzer: builds the fuzz preset, writes the seed corpora (from the encoder,
# the simulated camera and the writers) and runs a target with its growing corpus
# (build/fuzz/corpus/TARGET), its dictionary (fuzz/dictionaries/TARGET.dict) and its regression
# inputs (fuzz/regressions/TARGET). A crash is kept in build/fuzz/artifacts/TARGET; copy it into
# fuzz/regressions/TARGET with the fix so that the ctest replay keeps it fixed.
#   scripts/fuzz.sh TARGET MINUTES      one target (MINUTES may be 'Ns' for seconds)
#   scripts/fuzz.sh all MINUTES         every target in turn, JOBS (default 2) at a time
#   scripts/fuzz.sh list                the targets
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${QXCAM_FUZZ_BUILD:-$root/build/fuzz}  # the fuzz preset's build folder
jobs=${JOBS:-2}

if [ "${1:-}" = "" ] || { [ "$1" != list ] && [ "${2:-}" = "" ]; }; then
  sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
if [ "${QXCAM_FUZZ_NO_BUILD:-}" != 1 ]; then  # QXCAM_FUZZ_NO_BUILD=1: take the build as it is
  cmake --preset fuzz >/dev/null
  n=$(nproc); [ "$n" -le 6 ] || n=6
  mkdir -p "$build"
  # The build's output is kept in a log; a failed build shows its errors.
  if ! cmake --build --preset fuzz --parallel "$n" >"$build/build.log" 2>&1; then
    grep -a -E 'error|FAILED' "$build/build.log" | head -20 >&2
    echo "fuzz.sh: the fuzz build failed; see $build/build.log" >&2
    exit 1
  fi
fi
targets=()
for f in "$build"/bin/*_fuzz; do targets+=("$(basename "$f")"); done
if [ "$1" = list ]; then printf '%s\n' "${targets[@]}"; exit 0; fi

case "$2" in
  *s) seconds=${2%s} ;;
  *) seconds=$(awk "BEGIN { printf \"%d\", $2 * 60 }") ;;
esac
"$build/bin/qx_fuzz_seeds" "$build/seeds"

run_one() {
  local t=$1 corpus=$build/corpus/$1 artifacts=$build/artifacts/$1 log=$build/logs/$1.log
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  # New inputs go into the first folder, the corpus; the seeds and regressions are read only.
  local flags=() dirs=("$corpus" "$build/seeds/$t")
  [ -f "$root/fuzz/dictionaries/$t.dict" ] && flags+=("-dict=$root/fuzz/dictionaries/$t.dict")
  [ -d "$root/fuzz/regressions/$t" ] && dirs+=("$root/fuzz/regressions/$t")
  local rc=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/bin/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${flags[@]}" "${dirs[@]}" \
      >"$log" 2>&1 || rc=$?
  local done_line
  done_line=$(grep -a -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  local cov ft eps
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  eps=$(sed -n 's/.*stat::average_exec_per_sec: *\([0-9]*\).*/\1/p' "$log" | tail -1)
  if [ $rc -ne 0 ]; then
    echo "FAIL $t (exit $rc) after $(grep -a -c . "$log") log lines; see $log and $artifacts" >&2
    grep -a -m1 -E 'ERROR:|runtime error|deadly signal' "$log" >&2 || true
    return 1
  fi
  printf '%-24s %4ss  cov %5s  ft %6s  exec/s %6s\n' "$t" "$seconds" "${cov:-?}" "${ft:-?}" "${eps:-?}"
}

if [ "$1" != all ]; then
  run_one "$1"
  exit
fi
status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
