# Sourced by the by-hand follow benchmarks (follow_growth.sh,
# follow_backlog.sh), from the repository root with build_dir set.
#
#   in_keyring_session "$0" "$@"   re-runs the calling script inside a private
#                                  D-Bus session with an unlocked gnome-keyring
#                                  and a temporary HOME, one run at a time on
#                                  the machine (once; then returns
#                                  with work=$HOME and fixture, the log to use)
#   start_following <log> <port> [command prefix...]
#                                  the development cloud on 127.0.0.1:<port>
#                                  and the built daemon (QM_DAEMON, else the
#                                  build's) following <log>, its standard error
#                                  in $HOME/daemon.err; sets daemon, daemon_pid
#                                  and cloud_pid and stops both at exit;
#                                  headless unless QM_FOLLOW_HEADLESS=0 (with
#                                  DISPLAY set, the tray module is loaded);
#                                  QM_CLOUD_RATINGS=<file> gives the cloud
#                                  card data

in_keyring_session() {
  if [ -n "${QM_FOLLOW_INNER:-}" ]; then
    work="$HOME"
    fixture="${QM_FIXTURE_LOG:-../shared/fixtures/logs/session-2020-07-match.log}"
    return 0
  fi
  # The local API's port is fixed, so follow runs on one machine take turns.
  exec 9>"${TMPDIR:-/tmp}/qm-follow-local-api.lock"
  flock 9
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
    ${QM_CLOUD_RATINGS:+--ratings "$QM_CLOUD_RATINGS"} >"$HOME/devcloud.out" 2>&1 9>&- &
  cloud_pid=$!
  sleep 0.5
  "$@" "$daemon" 2>"$HOME/daemon.err" 9>&- &
  daemon_pid=$!
  trap 'kill -TERM $daemon_pid 2>/dev/null; wait $daemon_pid 2>/dev/null; kill $cloud_pid 2>/dev/null' EXIT
}
