#!/usr/bin/env bash
# By hand, not a test: the built daemon following a game log that grows by
# about 1 MB a minute (the real 2020 session appended a second's share at a
# time) against the development cloud, for 60 s: the daemon's CPU share and
# peak RSS over the minute, and the p50/p99 of /health on the local API
# (one kept-alive connection, 10 requests a second) while it follows.
#
#   BUILD_DIR=build bench/follow_growth.sh     (after building qm_daemon_program and devcloud)
# Runs in a network and home lock folder of its own (beside the user's own
# daemon) and a private D-Bus session with an unlocked gnome-keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
. bench/follow_common.sh
in_keyring_session "$0" "$@"
: >"$work/Player.log"
start_following "$work/Player.log" 8791
wait_started || exit 1
python3 - "$daemon_pid" "$fixture" "$work/Player.log" <<'PY'
import http.client, os, sys, time
pid, fixture, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
data = open(fixture, "rb").read()
tick = os.sysconf("SC_CLK_TCK")
def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick
def hwm():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
per_second = (1 << 20) // 60
conn = http.client.HTTPConnection("127.0.0.1", 9001, timeout=5)
lat, pos, written = [], 0, 0
c0, t0 = cpu(), time.monotonic()
with open(log, "ab") as out:
    for second in range(60):
        # Whole lines, the total held to per_second a second.
        want = max(0, (second + 1) * per_second - written)
        end = pos
        if want:
            end = data.find(b"\n", pos + want)
            end = len(data) if end < 0 else end + 1
        out.write(data[pos:end]); out.flush()
        written += end - pos
        pos = 0 if end >= len(data) else end
        for _ in range(10):
            s = time.perf_counter()
            conn.request("GET", "/health"); conn.getresponse().read()
            lat.append(time.perf_counter() - s)
            time.sleep(max(0, 0.1 - (time.perf_counter() - s)))
c1, t1 = cpu(), time.monotonic()
lat.sort()
print(f"appended {written / 1e6:.2f} MB in {t1 - t0:.1f} s")
print(f"cpu {100 * (c1 - c0) / (t1 - t0):.2f}% of one core, peak RSS {hwm():.1f} MiB")
print(f"/health over {len(lat)} requests: p50 {lat[len(lat) // 2] * 1e3:.2f} ms, "
      f"p99 {lat[int(len(lat) * 0.99)] * 1e3:.2f} ms")
PY
echo "events printed by the development cloud: $(grep -c . "$work/devcloud.out" || true)"
