#!/usr/bin/env bash
# The process tests on a desktop's shape: the login session's runtime folder
# /run/user/<uid> is there (made when missing, which takes root) and a daemon
# of the same user, standing in for the player's, holds its lock in it. The
# tests pass beside it and write nothing there; it keeps running with its pid
# and its lock; a second start beside it is refused naming that pid.
#   scripts/desktop_shape_test.sh [build folder]
# The stand-in runs headless in a network of its own, on an empty log, with
# its home's folders in a temporary folder and an empty tmpfs over the home
# the password database gives (its home lock's place): only the session's
# runtime folder is the machine's.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
daemon="$build_dir/services/daemon/cmd/daemon/quivermoss-daemon"
# The tests that start the daemon: the process tests, and the follow
# benchmarks' beside the user's daemon.
daemon_tests='^((DaemonProcess|DaemonRun|DraftRecipe|FirstRunBrowser)\.|BenchFollowBesideTheUsersDaemon$)'
uid="$(id -u)"
session="/run/user/$uid"
lock="$session/com.quivermoss.daemon.lock"
home="$(getent passwd "$uid" | cut -d: -f6)"
umask 077
# Outside the home, which the stand-in's tmpfs covers.
tmp="$(mktemp -d /tmp/qm-desktop-shape.XXXXXX)"
made=()
player_pid=""
cleanup() {
  if [ -n "$player_pid" ]; then
    kill -TERM "$player_pid" 2>/dev/null || true
    wait "$player_pid" 2>/dev/null || true
  fi
  # The stand-in's lock file and the session folders, when they were not
  # there before, last made first.
  for dir in "${made[@]}"; do rm -rf "$dir"; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ -x "$daemon" ] || fail "no daemon at $daemon: build first"
# As a login makes them.
for dir in /run/user:0755 "$session:0700"; do
  if [ ! -e "${dir%:*}" ]; then
    mkdir -m "${dir##*:}" "${dir%:*}" || fail "cannot make ${dir%:*} (that takes root)"
    made=("${dir%:*}" "${made[@]}")
  fi
done
[ -e "$lock" ] || made=("$lock" "${made[@]}")
user=()
[ "$uid" -eq 0 ] || user=(--user --map-current-user)
# Run from outside the home, which the stand-in's tmpfs covers (a checkout
# may lie there).
cp "$daemon" "$tmp/"

# Becomes the built daemon, run as the player's runs in his session, its
# standard error in $tmp/<name>.err: start it with & and $! is its pid.
start_in_session() {
  local name="$1" dir="$tmp/$1"
  mkdir -p "$dir/app/quivermoss"
  : >"$dir/Player.log"
  cat >"$dir/app/quivermoss/daemon.json" <<JSON
{"cloud_api_url":"http://127.0.0.1:1/api/v1","api_key":"key-player","account_id":"acct",
 "log_path":"$dir/Player.log","log_preserve_on_start":false}
JSON
  exec unshare "${user[@]}" --net --mount --propagation private -- sh -c \
    'ip link set lo up && mount -t tmpfs -o mode=0700 tmpfs "$0" && exec "$@"' "$home" \
    env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$dir" \
    APPDATA="$dir/app" XDG_CONFIG_HOME="$dir/xdg" XDG_RUNTIME_DIR="$session" \
    BRACKFEN_DAEMON_HEADLESS=1 BRACKFEN_DAEMON_LOG_PATH="$dir/Player.log" \
    BRACKFEN_DAEMON_DISABLE_UPDATE_CHECK=1 "$tmp/quivermoss-daemon" 2>"$tmp/$name.err"
}

held() { [ -f "$lock" ] && ! flock -n "$lock" true; }

start_in_session player &
player_pid=$!
for _ in $(seq 300); do
  [ "$(cat "$lock" 2>/dev/null)" = "$player_pid" ] && held && break
  kill -0 "$player_pid" 2>/dev/null || fail "the player's daemon ended: $(tail -n 3 "$tmp/player.err")"
  sleep 0.1
done
held && [ "$(cat "$lock")" = "$player_pid" ] ||
  fail "the player's daemon holds no lock in $session: $(tail -n 3 "$tmp/player.err")"
listing() { find "$session" -mindepth 1 -printf '%P %y %m %s\n' | sort; }
before="$(listing)"
touch "$tmp/ready"

status=0
ctest --test-dir "$build_dir" -R "$daemon_tests" -j "$(nproc)" --output-on-failure || status=1

kill -0 "$player_pid" 2>/dev/null || fail "the player's daemon ended: $(tail -n 3 "$tmp/player.err")"
held || fail "the player's daemon no longer holds $lock"
[ "$(cat "$lock")" = "$player_pid" ] || fail "$lock names $(cat "$lock"), not pid $player_pid"
after="$(listing)"
[ "$after" = "$before" ] || fail "the tests changed $session: before:
$before
after:
$after"
changed="$(find "$session" -mindepth 1 -newer "$tmp/ready")"
[ -z "$changed" ] || fail "the tests wrote into $session: $changed"

# A second start in the same session.
start_in_session second &
second_pid=$!
for _ in $(seq 600); do
  kill -0 "$second_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$second_pid" 2>/dev/null; then
  kill -TERM "$second_pid"
  wait "$second_pid" || true
  fail "a second start beside the player's daemon runs: $(tail -n 3 "$tmp/second.err")"
fi
code=0
wait "$second_pid" || code=$?
[ "$code" = 1 ] || fail "a second start beside the player's daemon ended with $code, not 1"
grep -q "FATAL: refusing to start: another daemon is already running (pid $player_pid)" \
  "$tmp/second.err" || fail "the second start did not name pid $player_pid: $(cat "$tmp/second.err")"
kill -0 "$player_pid" 2>/dev/null || fail "the player's daemon ended beside the second start"
[ "$(listing)" = "$before" ] || fail "the second start changed $session"

[ "$status" = 0 ] || fail "tests failed beside the player's daemon"
echo "ok"
