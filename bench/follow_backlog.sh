#!/usr/bin/env bash
# By hand, not a test: the built daemon started on a game log of about 100 MB
# (the real 2020 session repeated), against the development cloud. It reads
# the log as its backlog, then follows it with nothing new written. Prints
# the backlog's time, the daemon's CPU share over the 60 s after it (idle),
# its peak RSS (VmHWM) and the anonymous part of its RSS, and the p50/p99 of
# /health and of a draft's current-pack on the local API (one kept-alive
# connection each, 1000 requests, after the idle minute), and the idle
# wake-ups per second of each thread (its voluntary context switches over the
# window; preemptions are counted apart).
#
#   BUILD_DIR=build bench/follow_backlog.sh     (after building quivermoss-daemon and devcloud)
#
# QM_DAEMON runs another build, QM_BACKLOG_MB sets the size (default 100),
# QM_IDLE_SECONDS the idle window (default 60), QM_FOLLOW_PERF=1 records the
# daemon under `perf record` into /tmp/perf-follow.data (the figures are then
# perf's process), QM_FOLLOW_SMAPS=<file> copies the daemon's
# /proc/<pid>/smaps there after the idle window. Runs in a network and home
# lock folder of its own (beside the user's own daemon) and a private D-Bus
# session with an unlocked gnome-keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
. bench/follow_common.sh
in_keyring_session "$0" "$@"
# The log has a folder of its own, as the game's has: the development cloud's
# output and the daemon's standard error beside it would wake the poller.
mkdir -p "$work/game"
log="$work/game/Player.log"
want=$((${QM_BACKLOG_MB:-100} * 1000 * 1000))
: >"$log"
while [ "$(stat -c %s "$log")" -lt "$want" ]; do cat "$fixture" >>"$log"; done
prefix=()
if [ "${QM_FOLLOW_PERF:-}" = 1 ]; then
  prefix=(perf record ${QM_PERF_ARGS:---call-graph dwarf,16384 -F 2000} -o /tmp/perf-follow.data --)
fi
start_following "$log" "${QM_CLOUD_PORT:-8793}" "${prefix[@]}"
python3 - "$daemon_pid" "$(stat -c %s "$log")" "${QM_IDLE_SECONDS:-60}" "${QM_IDLE_STRACE:-}" "${QM_IDLE_PERF:-}" <<'PY'
import http.client, os, signal, subprocess, sys, time
pid, size, idle = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
trace, sample = sys.argv[4], sys.argv[5]
tick = os.sysconf("SC_CLK_TCK")
def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick
def status(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
def ready():
    try:
        c = http.client.HTTPConnection("127.0.0.1", 9001, timeout=1)
        c.request("GET", "/health"); c.getresponse().read()
        return True
    except OSError:
        return False
def alive():
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
def ended():
    sys.exit(f"the daemon (pid {pid}) ended before it was measured")
t0 = time.monotonic()
while not ready():
    if not alive(): ended()
    if time.monotonic() - t0 > 60: sys.exit("the local API never answered")
    time.sleep(0.05)
def read_bytes():
    try:
        for line in open(f"/proc/{pid}/io"):
            if line.startswith("rchar:"):
                return int(line.split()[1])
    except OSError:
        ended()
# The first pass may wait for the poller's safety pass: the backlog is read
# once the daemon has read the log's size and its CPU time then stops
# growing for ten seconds (longer than the card lookups' retry waits, which the
# development cloud, holding no card data, makes every lookup go through).
while read_bytes() < size:
    if time.monotonic() - t0 > 120: sys.exit("the backlog was never read")
    time.sleep(0.05)
last, still = cpu(), 0
while still < 100:
    time.sleep(0.1)
    now = cpu()
    still = still + 1 if now == last else 0
    last = now
backlog = time.monotonic() - t0 - 10.0
print(f"backlog of {size / 1e6:.0f} MB read and the local API up {backlog:.1f} s after the "
      f"measuring began, cpu {last:.2f} s since the process started")
def switches(kind):
    # Context switches of each thread: every wake-up of a sleeping thread ends
    # in a voluntary one; a nonvoluntary one is a preemption (the machine's
    # load), not a wake-up.
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            for line in open(f"/proc/{pid}/task/{tid}/status"):
                if line.startswith(kind + "_ctxt_switches"):
                    out[(tid, name)] = int(line.split()[1])
        except OSError:
            pass
    return out
tracer = None
if trace:
    tracer = subprocess.Popen(["strace", "-f", "-tt", "-o", trace, "-p", str(pid)],
                              stderr=subprocess.DEVNULL)
elif sample:
    tracer = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-c", "20000", "-g",
                               "-o", sample, "-p", str(pid)], stderr=subprocess.DEVNULL)
if tracer:
    time.sleep(1)  # attached to every thread
def run_ns():
    # Time on a CPU of each thread (the scheduler's own count, in ns): finer
    # than the clock ticks of /proc/<pid>/stat, which make 10 ms steps.
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            out[tid] = int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
        except OSError:
            pass
    return out
c0, s0, p0, t1 = cpu(), switches("voluntary"), switches("nonvoluntary"), time.monotonic()
r0 = run_ns()
time.sleep(idle)
if tracer:
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
c1, s1, p1, t2 = cpu(), switches("voluntary"), switches("nonvoluntary"), time.monotonic()
r1 = run_ns()
ran = sum(n - r0.get(tid, 0) for tid, n in r1.items()) / 1e9
print(f"idle cpu over {t2 - t1:.0f} s: {100 * (c1 - c0) / (t2 - t1):.3f}% of one core "
      f"({(c1 - c0) * 1000:.0f} ms); by the scheduler's count {100 * ran / (t2 - t1):.4f}% "
      f"({ran * 1000:.2f} ms)")
woke = {k: n - s0.get(k, 0) for k, n in s1.items()}
preempted = sum(n - p0.get(k, 0) for k, n in p1.items())
print(f"idle wake-ups: {sum(woke.values()) / (t2 - t1):.2f}/s over {len(s1)} threads "
      f"(preempted {preempted / (t2 - t1):.2f}/s); by thread: "
      + ", ".join(f"{name} {n / (t2 - t1):.2f}/s" for (tid, name), n in
                  sorted(woke.items(), key=lambda kv: -kv[1]) if n > 0))
if os.environ.get("QM_FOLLOW_SMAPS"):
    with open(os.environ["QM_FOLLOW_SMAPS"], "w") as out:
        out.write(open(f"/proc/{pid}/smaps").read())
print(f"peak RSS {status('VmHWM'):.1f} MiB, RSS now {status('VmRSS'):.1f} MiB "
      f"(anonymous {status('RssAnon'):.1f}, files {status('RssFile'):.1f})")
def p(path, n=1000):
    conn = http.client.HTTPConnection("127.0.0.1", 9001, timeout=5)
    lat, code = [], 0
    for _ in range(n):
        s = time.perf_counter()
        conn.request("GET", path); r = conn.getresponse(); r.read(); code = r.status
        lat.append(time.perf_counter() - s)
    lat.sort()
    print(f"{path} ({code}) over {n} requests: p50 {lat[n // 2] * 1e3:.3f} ms, "
          f"p99 {lat[int(n * 0.99)] * 1e3:.3f} ms")
p("/health")
p("/api/v1/drafts/bench-session/current-pack")
PY
echo "events printed by the development cloud: $(grep -ac '\[devcloud\] event ' "$work/devcloud.out" || true)"
