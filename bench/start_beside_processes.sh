#!/usr/bin/env bash
# By hand, not a test: the CPU a whole start of the built daemon costs beside
# many processes of the same user, each holding many descriptors, with 100
# flocks held beside them (a desktop's /proc/locks, longer than one page).
# Each run starts the daemon in a home of its own, waits until it holds its
# lock, lets it run 0.3 s, stops it and reads its user+system CPU. Prints
# the median over the runs. Runs as the follow benchmarks do (a network of
# its own, empty folders over the user's lock places: bench/follow_common.sh),
# so a daemon the user runs is neither met nor touched.
#
#   bench/start_beside_processes.sh <daemon> [processes] [descriptors] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QM_START_BESIDE_INSIDE:-}" ]; then
  . bench/follow_common.sh
  home_lock_folder >/dev/null
  QM_START_BESIDE_INSIDE=1 exec_in_own_namespaces "$cover_lock_places" "$(realpath "$0")" \
    "$(realpath "$1")" "${@:2}"
fi
daemon="$1"
procs="${2:-600}"
fds="${3:-100}"
runs="${4:-9}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work" APPDATA="$work/app" XDG_CONFIG_HOME="$work/xdg" \
  BRACKFEN_DAEMON_HEADLESS=1 BRACKFEN_DAEMON_DISABLE_UPDATE_CHECK=1
unset XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
mkdir -p "$APPDATA/quivermoss"
cat >"$APPDATA/quivermoss/daemon.json" <<JSON
{"cloud_api_url":"http://127.0.0.1:1/api/v1","api_key":"key-bench","account_id":"acct",
 "log_path":"$work/Player.log","log_preserve_on_start":false}
JSON
: >"$work/Player.log"

for _ in $(seq "$procs"); do
  # shellcheck disable=SC2016
  bash -c 'for fd in $(seq 10 $((9 + $1))); do eval "exec $fd</dev/null"; done; exec sleep 600' \
    _ "$fds" &
  pids+=($!)
done
mkdir "$work/flocks"
python3 - "$work/flocks" <<'PY' &
import fcntl, os, sys, time
held = []
for i in range(100):
    f = open(os.path.join(sys.argv[1], f"f{i}"), "w")
    fcntl.flock(f, fcntl.LOCK_EX)
    held.append(f)
time.sleep(600)
PY
pids+=($!)
sleep 2

python3 - "$daemon" "$runs" "$procs" "$fds" "$work" <<'PY'
import os, statistics, sys, time
daemon, runs, procs, fds, work = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
import pwd
home = pwd.getpwuid(os.getuid()).pw_dir
lock = os.path.join(os.path.realpath(os.path.join(home, ".local/state")), "com.quivermoss.daemon.lock")
err = os.path.join(work, "daemon.err")
cpu = []
for _ in range(runs):
    pid = os.fork()
    if pid == 0:
        os.dup2(os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 2)
        os.execv(daemon, [daemon])
    for _ in range(1000):
        try:
            if open(lock).read().strip() == str(pid):
                break
        except OSError:
            pass
        time.sleep(0.01)
    else:
        sys.exit(f"the daemon held no lock in 10 s: {open(err).read()[-300:]}")
    time.sleep(0.3)
    os.kill(pid, 15)
    _, _, ru = os.wait4(pid, 0)
    cpu.append(1000 * (ru.ru_utime + ru.ru_stime))
print(f"a start beside {procs} processes x {fds} descriptors: cpu median "
      f"{statistics.median(cpu):.1f} ms (min {min(cpu):.1f}, max {max(cpu):.1f}; {runs} runs)")
PY
