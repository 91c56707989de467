#!/usr/bin/env bash
# By hand, not a test: a racing-starts test of the one-daemon lock repeated
# under load. Runs <copies> copies of the test at once, <runs> times each,
# beside <busy> busy loops, all pinned to the first <cores> cores; prints how
# many runs failed and how many of those left no daemon (or no holder) at
# all.
#
#   bench/racing_starts.sh [copies] [runs] [busy] [cores]
#     QM_RACE_TEST: the test binary (default: the process test binary)
#     QM_RACE_FILTER: its gtest filter (default DaemonRun.TwentyRacingStartsLeaveOne)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
copies="${1:-4}"
runs="${2:-25}"
busy="${3:-8}"
cores="${4:-4}"
test="${QM_RACE_TEST:-$build_dir/services/daemon/cmd/daemon/qm_cmd_daemon_run_process_test}"
filter="${QM_RACE_FILTER:-DaemonRun.TwentyRacingStartsLeaveOne}"
cpus="0-$((cores - 1))"
work="$(mktemp -d)"
busy_pids=()
cleanup() {
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq "$busy"); do
  taskset -c "$cpus" sh -c 'while :; do :; done' &
  busy_pids+=($!)
done
copy() {
  local c="$1" r
  for r in $(seq "$runs"); do
    if taskset -c "$cpus" "$test" --gtest_filter="$filter" >"$work/$c-$r.out" 2>&1; then
      rm -f "$work/$c-$r.out"
    fi
  done
}
pids=()
for c in $(seq "$copies"); do
  copy "$c" &
  pids+=($!)
done
wait "${pids[@]}"
failed=$(find "$work" -name '*.out' | wc -l)
# A run that left none: no start came to run ("running.size()" 0, or no
# start holding).
none=$(grep -l -E 'Which is: 0$|no start holds' "$work"/*.out 2>/dev/null | wc -l || true)
echo "$filter: $failed of $((copies * runs)) runs failed, $none with no daemon left"
for f in "$work"/*.out; do
  [ -e "$f" ] || break
  grep -m3 -E 'Failure|Which is|no start holds' "$f" | sed 's/^/  /'
  break
done
