#!/usr/bin/env bash
# By hand, not a test: the built daemon's replay mode end to end, process
# start to exit, on the real 2020 session repeated to about 100 MB, into the
# development cloud on this machine: wall time, throughput over the file's
# bytes, CPU time, peak RSS and page faults of the daemon's process, the
# events the cloud received.
#
#   BUILD_DIR=build bench/replay_e2e.sh [runs]   (after building quivermoss-daemon and devcloud)
#
# QM_DAEMON runs another build of the daemon, QM_REPLAY_MB sets the size (default 100), QM_FIXTURE_LOG the log repeated,
# QM_REPLAY_EVENTS=<file> keeps the events the cloud printed (for comparing
# two builds), QM_REPLAY_PERF=1 records the last run under `perf record -g`
# into $HOME/perf.data.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$(pwd)/$build_dir" ;; esac
runs="${1:-3}"
daemon="${QM_DAEMON:-$build_dir/services/daemon/cmd/daemon/quivermoss-daemon}"
devcloud="$build_dir/tools/devcloud/devcloud"
fixture="${QM_FIXTURE_LOG:-../shared/fixtures/logs/session-2020-07-match.log}"
megabytes="${QM_REPLAY_MB:-100}"
work="$(mktemp -d)"
cloud_port="${QM_CLOUD_PORT:-8792}"
cloud_pid=""
trap '[ -n "$cloud_pid" ] && kill $cloud_pid 2>/dev/null; [ -n "${QM_REPLAY_KEEP:-}" ] || rm -rf "$work"' EXIT

# Whole copies of the log until the file holds at least the size asked.
log="$work/Player.log"
want=$((megabytes * 1000 * 1000))
: >"$log"
while [ "$(stat -c %s "$log")" -lt "$want" ]; do cat "$fixture" >>"$log"; done
bytes=$(stat -c %s "$log")

export HOME="$work" APPDATA="$work/app" XDG_CONFIG_HOME="$work/.config" BRACKFEN_DAEMON_HEADLESS=1
mkdir -p "$APPDATA/quivermoss"
config="$APPDATA/quivermoss/daemon.json"
cat >"$config" <<JSON
{"cloud_api_url":"http://127.0.0.1:$cloud_port/api/v1","api_key":"key-bench","account_id":"acct"}
JSON

"$devcloud" --port "$cloud_port" --daemon-version "$("$daemon" -version)" >"$work/devcloud.out" 2>&1 &
cloud_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$cloud_port/setup" && break; sleep 0.05; done

echo "replaying $(basename "$fixture") repeated to $((bytes / 1000000)) MB ($bytes bytes), $runs run(s)"
for run in $(seq "$runs"); do
  : >"$work/devcloud.out"
  prefix=()
  if [ "${QM_REPLAY_PERF:-}" = 1 ] && [ "$run" = "$runs" ]; then
    prefix=(perf record ${QM_PERF_ARGS:---call-graph dwarf,16384 -F 2000} -o "$work/../perf-replay.data" --)
  fi
  /usr/bin/time -f "%e %U %S %M %R" -o "$work/time.out" \
    "${prefix[@]}" "$daemon" -replay "$log" -config "$config" 2>"$work/daemon.err" || {
    echo "run $run: exit $?"; tail -5 "$work/daemon.err"; exit 1; }
  read -r wall user sys rss_kib faults <"$work/time.out"
  # The cloud prints as it answers; the daemon has exited by now.
  sleep 0.2
  events=$(grep -ac '\[devcloud\] event ' "$work/devcloud.out" || true)
  awk -v b="$bytes" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss_kib" -v f="$faults" \
    -v e="$events" -v n="$run" 'BEGIN {
      printf "run %d: %.2f s wall, %.0f MB/s, cpu %.2f s user + %.2f s sys, peak RSS %.1f MiB, %d minor faults, %d events\n",
        n, w, b / 1e6 / w, u, s, r / 1024, f, e }'
done
if [ -n "${QM_REPLAY_EVENTS:-}" ]; then
  # Ids and times differ from run to run; the type sequence must not.
  sed -n 's/.*\[devcloud\] event \([^ ]*\) .*/\1/p' "$work/devcloud.out" >"$QM_REPLAY_EVENTS"
fi
