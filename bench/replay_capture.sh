#!/usr/bin/env bash
# By hand, not a test: replays a log through a built daemon (-replay) into
# bench/capture_cloud.py and writes every event received, one JSON line
# each, with the fields that differ from run to run (event ids, the session
# id, send and receive times) blanked, so that two builds' outputs compare
# with diff.
#
#   bench/replay_capture.sh <daemon> <out-file> [log]
set -euo pipefail
cd "$(dirname "$0")/.."
daemon="$1"
out="$2"
log="${3:-../shared/fixtures/logs/session-2020-07-match.log}"
work="$(mktemp -d)"
port="${QM_CLOUD_PORT:-8794}"
python3 bench/capture_cloud.py "$port" "$work/events.jsonl" &
cloud_pid=$!
trap 'kill $cloud_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
export HOME="$work" APPDATA="$work/app" XDG_CONFIG_HOME="$work/.config" BRACKFEN_DAEMON_HEADLESS=1
mkdir -p "$APPDATA/quivermoss"
cat >"$APPDATA/quivermoss/daemon.json" <<JSON
{"cloud_api_url":"http://127.0.0.1:$port/api/v1","api_key":"key-bench","account_id":"acct"}
JSON
"$daemon" -replay "$log" -config "$APPDATA/quivermoss/daemon.json" 2>"$work/daemon.err" ||
  { echo "replay failed: exit $?" >&2; tail -3 "$work/daemon.err" >&2; exit 1; }
python3 - "$work/events.jsonl" "$out" <<'PY'
import json, re, sys
uuid = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")
volatile = {"event_id", "session_id", "sent_at", "received_at", "emitted_at", "created_at",
            "duration", "occurred_at", "timestamp"}
def blank(v):
    if isinstance(v, dict):
        return {k: "<x>" if k in volatile else blank(x) for k, x in v.items()}
    if isinstance(v, list):
        return [blank(x) for x in v]
    if isinstance(v, str):
        return uuid.sub("<uuid>", v)
    return v
with open(sys.argv[2], "w") as out:
    for line in open(sys.argv[1]):
        out.write(json.dumps(blank(json.loads(line)), sort_keys=True) + "\n")
PY
echo "$(wc -l <"$out") events written to $out"
