#!/usr/bin/env bash
# The process tests on a desktop's shape: the login session's runtime folder
# /run/user/<uid> is there (0700) and a daemon of the same user, the
# stand-in for the player's, holds its lock in it. The tests pass beside it
# and write nothing there; it keeps running with its pid and its lock; a
# second start beside it is refused naming that pid.
#   scripts/desktop_shape_test.sh [build folder]
# All of it runs in a mount and a network namespace of its own, where an
# empty tmpfs covers /run/user (or, where no login made /run/user, /run, with
# what /run held bound back) and another the home's lock folder
# (~/.local/state of the password database's home, made when missing): the
# machine's /run/user/<uid> and a daemon the user runs in his session are
# neither seen nor touched, and his own starts meanwhile do not meet the
# stand-in. A user who is not root needs user namespaces; the tests still
# run as his own uid (scripts/own-namespaces.sh).
# The stand-in runs headless in a network of its own, on an empty log, with
# its home's folders in a temporary folder and an empty tmpfs over the home
# the password database gives (its home lock's place). The second start
# runs where the tests do: it meets the stand-in at the session's lock alone,
# and can look at the stand-in's descriptors (a process in a sibling user
# namespace could not).
set -euo pipefail
self="$(realpath "$0")"
cd "$(dirname "$0")/.."
. scripts/own-namespaces.sh
build_dir="${1:-build}"
daemon="$build_dir/services/daemon/cmd/daemon/quivermoss-daemon"
# The tests that start the daemon: the process tests, and the follow
# benchmarks' beside the user's daemon.
daemon_tests='^((DaemonProcess|DaemonRun|DraftRecipe|FirstRunBrowser)\.|BenchFollowBesideTheUsersDaemon$)'
uid="$(id -u)"
session="/run/user/$uid"
lock="$session/com.quivermoss.daemon.lock"
home="$(getent passwd "$uid" | cut -d: -f6)"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ -x "$daemon" ] || fail "no daemon at $daemon: build first"
if [ -z "${QM_DESKTOP_SHAPE_OWN_NS:-}" ]; then
  why="$(own_namespaces_usable)" ||
    fail "no mount and network namespace of its own ($why): the stand-in would meet the" \
      "user's daemon in his session"
  export QM_DESKTOP_SHAPE_OWN_NS=1
  # The session's folder as a login makes it, in a /run/user of our own.
  exec_in_own_namespaces '
if [ -d /run/user ]; then
  mount -t tmpfs -o mode=0755 tmpfs /run/user
else
  run="$(mktemp -d)"
  mount -t tmpfs -o mode=0755 tmpfs "$run"
  for entry in /run/* /run/.[!.]*; do
    name="${entry##*/}"
    if [ -L "$entry" ]; then
      cp -P "$entry" "$run/$name"
    elif [ -d "$entry" ]; then
      mkdir "$run/$name" && mount --rbind "$entry" "$run/$name"
    elif [ -e "$entry" ]; then
      : >"$run/$name" && mount --bind "$entry" "$run/$name"
    fi
  done
  mount --move "$run" /run
  rmdir "$run"
  mkdir -m 0755 /run/user
fi
mkdir -m 0700 "/run/user/$QM_OWN_UID"
home="$(getent passwd "$QM_OWN_UID" | cut -d: -f6)"
case "$home" in
  "" | /) ;; # no home of its own to cover
  *)
    (umask 077 && mkdir -p "$home/.local/state")
    mount -t tmpfs -o "mode=0700,uid=$(id -u),gid=$(id -g)" tmpfs "$(realpath "$home/.local/state")"
    ;;
esac' \
    "$self" "$@"
fi
[ "$(stat -c %u:%a "$session" 2>/dev/null)" = "$uid:700" ] ||
  fail "$session is not this user's own folder (0700): $(stat -c '%U %a' "$session" 2>&1)"

umask 077
# Outside the home, which the stand-in's tmpfs covers.
tmp="$(mktemp -d /tmp/qm-desktop-shape.XXXXXX)"
stand_in_pid=""
cleanup() {
  if [ -n "$stand_in_pid" ]; then
    kill -TERM "$stand_in_pid" 2>/dev/null || true
    wait "$stand_in_pid" 2>/dev/null || true
  fi
  # The session folder is a tmpfs only this namespace sees: it goes with it.
  rm -rf "$tmp"
}
trap cleanup EXIT
# Run from outside the home, which the stand-in's tmpfs covers (a checkout
# may lie there).
cp "$daemon" "$tmp/"

# The built daemon run as the player's runs in his session, with its folders
# in $tmp/<name>: sets run to the command.
session_daemon() {
  local dir="$tmp/$1"
  mkdir -p "$dir/app/quivermoss"
  : >"$dir/Player.log"
  cat >"$dir/app/quivermoss/daemon.json" <<JSON
{"cloud_api_url":"http://127.0.0.1:1/api/v1","api_key":"key-player","account_id":"acct",
 "log_path":"$dir/Player.log","log_preserve_on_start":false}
JSON
  run=(env -u QM_HOME -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY HOME="$dir"
    APPDATA="$dir/app" XDG_CONFIG_HOME="$dir/xdg" XDG_RUNTIME_DIR="$session"
    BRACKFEN_DAEMON_HEADLESS=1 BRACKFEN_DAEMON_LOG_PATH="$dir/Player.log"
    BRACKFEN_DAEMON_DISABLE_UPDATE_CHECK=1 "$tmp/quivermoss-daemon")
}

held() { [ -f "$lock" ] && ! flock -n "$lock" true; }

session_daemon stand-in
(
  QM_HOME="$home" exec_in_own_namespaces 'mount -t tmpfs -o mode=0700 tmpfs "$QM_HOME"' \
    "${run[@]}" 2>"$tmp/stand-in.err"
) &
stand_in_pid=$!
for _ in $(seq 300); do
  [ "$(cat "$lock" 2>/dev/null)" = "$stand_in_pid" ] && held && break
  kill -0 "$stand_in_pid" 2>/dev/null || fail "the stand-in ended: $(tail -n 3 "$tmp/stand-in.err")"
  sleep 0.1
done
held && [ "$(cat "$lock")" = "$stand_in_pid" ] ||
  fail "the stand-in holds no lock in $session: $(tail -n 3 "$tmp/stand-in.err")"
listing() { find "$session" -mindepth 1 -printf '%P %y %m %s\n' | sort; }
before="$(listing)"
touch "$tmp/ready"

status=0
ctest --test-dir "$build_dir" -R "$daemon_tests" -j "$(nproc)" --output-on-failure || status=1

kill -0 "$stand_in_pid" 2>/dev/null || fail "the stand-in ended: $(tail -n 3 "$tmp/stand-in.err")"
held || fail "the stand-in no longer holds $lock"
[ "$(cat "$lock")" = "$stand_in_pid" ] || fail "$lock names $(cat "$lock"), not pid $stand_in_pid"
after="$(listing)"
[ "$after" = "$before" ] || fail "the tests changed $session: before:
$before
after:
$after"
changed="$(find "$session" -mindepth 1 -newer "$tmp/ready")"
[ -z "$changed" ] || fail "the tests wrote into $session: $changed"

# A second start in the same session.
session_daemon second
(exec "${run[@]}" 2>"$tmp/second.err") &
second_pid=$!
for _ in $(seq 600); do
  kill -0 "$second_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$second_pid" 2>/dev/null; then
  kill -TERM "$second_pid"
  wait "$second_pid" || true
  fail "a second start beside the stand-in runs: $(tail -n 3 "$tmp/second.err")"
fi
code=0
wait "$second_pid" || code=$?
[ "$code" = 1 ] || fail "a second start beside the stand-in ended with $code, not 1"
grep -q "FATAL: refusing to start: another daemon is already running (pid $stand_in_pid)" \
  "$tmp/second.err" || fail "the second start did not name pid $stand_in_pid: $(cat "$tmp/second.err")"
kill -0 "$stand_in_pid" 2>/dev/null || fail "the stand-in ended beside the second start"
[ "$(listing)" = "$before" ] || fail "the second start changed $session"

[ "$status" = 0 ] || fail "tests failed beside the stand-in"
echo "ok"
