#!/usr/bin/env bash
# By hand, not a test: what a start costs the built daemon, in fresh
# processes: `-version`, and `-replay` of an empty file into
# bench/capture_cloud.py. Prints the median of user+system CPU (ms) and of
# peak RSS (KiB) over the runs, and how many shared objects the replay maps.
#
#   bench/startup_cost.sh <daemon> [runs]      (QM_CLOUD_PORT: default 8795)
set -euo pipefail
cd "$(dirname "$0")/.."
daemon="$1"
runs="${2:-21}"
port="${QM_CLOUD_PORT:-8795}"
work="$(mktemp -d)"
python3 bench/capture_cloud.py "$port" "$work/events.jsonl" &
cloud_pid=$!
trap 'kill $cloud_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
export HOME="$work" APPDATA="$work/app" BRACKFEN_DAEMON_HEADLESS=1
mkdir -p "$APPDATA/quivermoss"
cat >"$APPDATA/quivermoss/daemon.json" <<JSON
{"cloud_api_url":"http://127.0.0.1:$port/api/v1","api_key":"key-bench","account_id":"acct"}
JSON
: >"$work/empty.log"

# Median of user+sys ms and of max RSS over $runs runs of "$@".
measure() {
  local name="$1"
  shift
  : >"$work/times"
  for _ in $(seq "$runs"); do
    /usr/bin/time -a -o "$work/times" -f '%U %S %M' "$@" >/dev/null 2>&1 || true
  done
  python3 - "$name" "$work/times" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[2]) if l.strip() and l[0].isdigit()]
cpu = [1000 * (float(u) + float(s)) for u, s, _ in rows]
rss = [int(m) for _, _, m in rows]
print(f"{sys.argv[1]:<14} cpu median {statistics.median(cpu):6.1f} ms   "
      f"peak rss median {statistics.median(rss)} KiB   ({len(rows)} runs)")
PY
}

measure "-version" "$daemon" -version
measure "-replay empty" "$daemon" -replay "$work/empty.log" -config "$APPDATA/quivermoss/daemon.json"
libs=$(ldd "$daemon" | wc -l)
echo "shared objects the program needs (ldd): $libs"
