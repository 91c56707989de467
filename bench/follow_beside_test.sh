#!/usr/bin/env bash
# The follow benchmarks beside the user's own daemon (one signed in, holding
# the local API's port and its one-daemon locks): the bench's daemon starts
# and is measured all the same, and a bench daemon that is refused says why,
# with no traceback, its standard error kept past the temporary home. The
# whole run has a network and home lock folder of its own, so nothing of
# this machine's is met.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
fixture=../shared/fixtures/logs/session-2020-07-match.log
if [ ! -f "$fixture" ]; then
  echo "skipped: no $fixture"
  exit 77
fi
. bench/follow_common.sh
if [ -z "${QM_BESIDE_OWN_NS:-}" ]; then
  if ! why="$(own_namespaces_usable)"; then
    echo "skipped: no network and mount namespaces of its own here ($why)"
    exit 77
  fi
  home_lock_folder >/dev/null
  export QM_BESIDE_OWN_NS=1 QM_FOLLOW_OWN_NS=
  # What the bench will cover again: the user's lock places, as a login has them.
  exec_in_own_namespaces "$cover_lock_places" "$0" "$@"
fi
tmp="$(mktemp -d)"
user_pid=""
cleanup() {
  if [ -n "$user_pid" ]; then kill -TERM "$user_pid" 2>/dev/null; wait "$user_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The user's daemon.
mkdir -p "$tmp/user/app/quivermoss" "$tmp/keep"
: >"$tmp/user/Player.log"
cat >"$tmp/user/app/quivermoss/daemon.json" <<JSON
{"cloud_api_url":"http://127.0.0.1:1/api/v1","api_key":"key-user","account_id":"acct",
 "log_path":"$tmp/user/Player.log","log_preserve_on_start":false}
JSON
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR HOME="$tmp/user" \
  APPDATA="$tmp/user/app" BRACKFEN_DAEMON_HEADLESS=1 \
  "$build_dir/services/daemon/cmd/daemon/quivermoss-daemon" 2>"$tmp/user/daemon.err" &
user_pid=$!
for _ in $(seq 300); do
  grep -q "listening on http://127.0.0.1:9001" "$tmp/user/daemon.err" && break
  sleep 0.1
done
grep -q "listening on http://127.0.0.1:9001" "$tmp/user/daemon.err" ||
  fail "the user's daemon did not start: $(tail -n 3 "$tmp/user/daemon.err")"

# Measured beside it.
if ! out="$(TMPDIR="$tmp/keep" QM_BACKLOG_MB=1 QM_IDLE_SECONDS=1 BUILD_DIR="$build_dir" \
  bench/follow_backlog.sh 2>&1)"; then
  fail "the bench failed beside the user's daemon: $out"
fi
grep -Eq "backlog of [0-9]+ MB read" <<<"$out" || fail "no backlog figure: $out"
grep -q "/health (200) over 1000 requests" <<<"$out" || fail "no /health figure: $out"
kill -0 "$user_pid" || fail "the user's daemon ended"

# A bench daemon that is refused.
cat >"$tmp/refused" <<'SH'
#!/bin/sh
[ "$1" = -version ] && { echo v0.0.0-dev; exit 0; }
echo "2026/01/01 00:00:00 [tarnwick-daemon] FATAL: refusing to start: another daemon is already running (pid 12345)" >&2
exit 1
SH
chmod +x "$tmp/refused"
if out="$(TMPDIR="$tmp/keep" QM_DAEMON="$tmp/refused" QM_BACKLOG_MB=1 BUILD_DIR="$build_dir" \
  bench/follow_backlog.sh 2>&1)"; then
  fail "a refused daemon was measured: $out"
fi
grep -q "FATAL: refusing to start: another daemon is already running (pid 12345)" <<<"$out" ||
  fail "the refusal was not said: $out"
if grep -q Traceback <<<"$out"; then fail "a traceback: $out"; fi
grep -rqs "FATAL: refusing to start" "$tmp/keep"/qm-follow-daemon.*.err ||
  fail "the refusal was not kept: $(ls "$tmp/keep")"
echo "ok"
