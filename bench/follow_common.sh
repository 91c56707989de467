# Sourced by the by-hand follow benchmarks (follow_growth.sh,
# follow_backlog.sh, open_hand_start.sh), from the repository root with
# build_dir set. They run beside the user's own daemon, as the process tests
# do: a network of their own (only loopback), so the local API's fixed port
# and the development cloud's are theirs, and an empty folder over the
# home's lock folder (~/.local/state of the password database's home, where
# every daemon of the user takes its one-daemon lock) and over the login
# session's runtime folder (/run/user/<uid>, another lock's place), so that
# a daemon the user runs neither answers the bench nor keeps its daemon from
# starting. The bench's processes keep the user's uid
# (scripts/own-namespaces.sh).
#
#   in_keyring_session "$0" "$@"   re-runs the calling script in those
#                                  namespaces (through user namespaces when
#                                  not root) and there inside a private
#                                  D-Bus session with an unlocked
#                                  gnome-keyring and a temporary HOME (once;
#                                  then returns with work=$HOME and fixture,
#                                  the log to use)
#   start_following <log> <port> [command prefix...]
#                                  the development cloud on 127.0.0.1:<port>
#                                  and the built daemon (QM_DAEMON, else the
#                                  build's) following <log>, its standard error
#                                  in $HOME/daemon.err; sets daemon, daemon_pid
#                                  and cloud_pid and stops both at exit;
#                                  headless unless QM_FOLLOW_HEADLESS=0 (with
#                                  DISPLAY set, the tray module is loaded);
#                                  QM_CLOUD_RATINGS=<file> gives the cloud
#                                  card data. A daemon that ends by itself
#                                  (a refused start) has its lines said at
#                                  exit and its standard error kept in
#                                  ${TMPDIR:-/tmp}/qm-follow-daemon.<pid>.err.
#   daemon_alive                   whether the daemon still runs
#   wait_started                   waits up to 20 s for "[daemon] started";
#                                  fails when the daemon ended first

. scripts/own-namespaces.sh

# The folder of the home's one-daemon lock, made when missing.
home_lock_folder() {
  local home
  home="$(getent passwd "$(id -u)" | cut -d: -f6)"
  mkdir -p "$home/.local/state"
  realpath "$home/.local/state"
}

# With the right to mount, in the namespaces' setup (exec_in_own_namespaces):
# an empty folder of the user's own over each of his lock places, the
# login session's runtime folder when there is one.
cover_lock_places='
own="mode=0700,uid=$(id -u),gid=$(id -g)"
home="$(getent passwd "$QM_OWN_UID" | cut -d: -f6)"
mount -t tmpfs -o "$own" tmpfs "$(realpath "$home/.local/state")"
if [ -d "/run/user/$QM_OWN_UID" ]; then mount -t tmpfs -o "$own" tmpfs "/run/user/$QM_OWN_UID"; fi'

in_own_namespaces() {
  home_lock_folder >/dev/null
  local why
  if ! why="$(own_namespaces_usable)"; then
    echo "cannot run in a network and home of its own ($why): a daemon of yours would answer" \
      "the bench or keep its daemon from starting" >&2
    exit 1
  fi
  export QM_FOLLOW_OWN_NS=1
  exec_in_own_namespaces "$cover_lock_places" "$@"
}

in_keyring_session() {
  if [ -n "${QM_FOLLOW_INNER:-}" ]; then
    work="$HOME"
    fixture="${QM_FIXTURE_LOG:-../shared/fixtures/logs/session-2020-07-match.log}"
    return 0
  fi
  [ -n "${QM_FOLLOW_OWN_NS:-}" ] || in_own_namespaces "$@"
  export QM_FOLLOW_INNER=1 HOME="$(mktemp -d)"
  trap 'rm -rf "$HOME"' EXIT
  dbus-run-session -- sh -c \
    'eval "$(echo | gnome-keyring-daemon --unlock --components=secrets)"; exec "$0" "$@"' "$@"
  exit
}

start_following() {
  local log="$1" port="$2"
  shift 2
  daemon="${QM_DAEMON:-$build_dir/services/daemon/cmd/daemon/quivermoss-daemon}"
  # A runtime folder of its own: the one-daemon lock lives there, so a daemon
  # the user runs does not keep the bench's from starting.
  export APPDATA="$HOME/app" XDG_CONFIG_HOME="$HOME/.config" XDG_RUNTIME_DIR="$HOME/run" \
    BRACKFEN_DAEMON_HEADLESS="${QM_FOLLOW_HEADLESS:-1}"
  mkdir -p "$APPDATA/quivermoss"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
  cat >"$APPDATA/quivermoss/daemon.json" <<JSON
{"cloud_api_url":"http://127.0.0.1:$port/api/v1","api_key":"key-bench","account_id":"acct",
 "log_path":"$log","log_preserve_on_start":false}
JSON
  "$build_dir/tools/devcloud/devcloud" --port "$port" --daemon-version "$("$daemon" -version)" \
    ${QM_CLOUD_RATINGS:+--ratings "$QM_CLOUD_RATINGS"} >"$HOME/devcloud.out" 2>&1 &
  cloud_pid=$!
  sleep 0.5
  "$@" "$daemon" 2>"$HOME/daemon.err" &
  daemon_pid=$!
  trap stop_following EXIT
}

daemon_alive() {
  [ -e "/proc/$daemon_pid" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$daemon_pid/status" 2>/dev/null
}

wait_started() {
  for _ in $(seq 200); do
    grep -q "\[daemon\] started" "$HOME/daemon.err" && return 0
    daemon_alive || return 1
    sleep 0.1
  done
  return 1
}

stop_following() {
  if daemon_alive; then
    kill -TERM "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
  else
    # Its last words outlive the temporary home.
    local kept="${TMPDIR:-/tmp}/qm-follow-daemon.$$.err"
    cp "$HOME/daemon.err" "$kept"
    echo "the daemon ended by itself; its standard error is kept in $kept:" >&2
    grep -a -e "FATAL" -e "refusing" "$HOME/daemon.err" >&2 || tail -n 5 "$HOME/daemon.err" >&2
  fi
  kill "$cloud_pid" 2>/dev/null
}
