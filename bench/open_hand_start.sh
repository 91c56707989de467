#!/usr/bin/env bash
# By hand, not a test: the built daemon started while the game waits on the
# player's keep or mulligan. Player.log holds the real 2020 session up to its
# mulligan request (its first 618 lines), after QM_EARLIER_SESSIONS whole
# copies of the session (default 0; 42 make about 100 MB of games long
# over); a process named MTGA.exe runs, and the development cloud serves the
# card data of the real ratings. Prints the time from the daemon's start to
# the local API's current hand naming every card with an evaluation (or what
# it shows after QM_WAIT_SECONDS, default 30), and the card requests the
# cloud received.
#
#   BUILD_DIR=build bench/open_hand_start.sh   (after building quivermoss-daemon and devcloud)
#
# QM_DAEMON runs another build. Runs in a network and home lock folder of its
# own (beside the user's own daemon) and a private D-Bus session with an
# unlocked gnome-keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
. bench/follow_common.sh
in_keyring_session "$0" "$@"
export QM_CLOUD_RATINGS="${QM_CLOUD_RATINGS:-$(pwd)/../shared/fixtures/ratings/set-ratings-2024-05-premier.json}"
mkdir -p "$work/game"
log="$work/game/Player.log"
: >"$log"
for _ in $(seq "${QM_EARLIER_SESSIONS:-0}"); do cat "$fixture" >>"$log"; done
hand_line="$(grep -n -m1 GREMessageType_MulliganReq "$fixture" | cut -d: -f1)"
head -n "$hand_line" "$fixture" >>"$log"
cp /bin/sleep "$work/MTGA.exe"
"$work/MTGA.exe" 600 9>&- &
game_pid=$!
start_following "$log" "${QM_CLOUD_PORT:-8794}"
trap 'kill $game_pid 2>/dev/null; stop_following' EXIT
python3 - "$daemon_pid" "$(stat -c %s "$log")" "${QM_WAIT_SECONDS:-30}" "$work/devcloud.out" <<'PY'
import http.client, json, os, re, sys, time
pid, size, wait, cloud_out = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
tick = os.sysconf("SC_CLK_TCK")
def since_start():
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        fields = ["X"]
    if fields[0] in ("X", "Z"):
        sys.exit(f"the daemon (pid {pid}) ended before its hand was advised")
    return time.clock_gettime(time.CLOCK_BOOTTIME) - int(fields[19]) / tick
def hand():
    try:
        c = http.client.HTTPConnection("127.0.0.1", 9001, timeout=1)
        c.request("GET", "/api/v1/game/current-hand")
        r = c.getresponse()
        return json.loads(r.read()) if r.status == 200 else None
    except (OSError, ValueError):
        return None
def advised(h):
    return (h is not None and h["in_mulligan_window"] and h["evaluation"] is not None
            and len(h["hand"]) == 7 and all(card.get("name") for card in h["hand"]))
last, seen_window = None, None
while since_start() < wait:
    last = hand()
    if last and last["in_mulligan_window"] and seen_window is None:
        seen_window = since_start()
    if advised(last):
        break
    time.sleep(0.01)
at = since_start()
print(f"log of {size / 1e6:.1f} MB ({os.environ.get('QM_EARLIER_SESSIONS', '0')} earlier sessions)")
if seen_window is not None:
    print(f"window open in the local API {seen_window:.2f} s after the start")
if advised(last):
    e = last["evaluation"]
    print(f"advice {at:.2f} s after the start: {e['recommendation']} "
          f"({', '.join(card['name'] for card in last['hand'])})")
else:
    names = sum(1 for card in (last or {}).get("hand", []) if card.get("name"))
    print(f"no advice {at:.0f} s after the start: in window "
          f"{bool(last and last['in_mulligan_window'])}, {names} of "
          f"{len((last or {}).get('hand', []))} cards named, evaluation "
          f"{json.dumps((last or {}).get('evaluation'))}")
time.sleep(1)  # requests still in flight
ids = re.findall(r"^\[devcloud\] card ([0-9]+): [0-9]+$", open(cloud_out).read(), re.M)
print(f"card requests to the cloud: {len(ids)} ({len(set(ids))} distinct cards)")
PY
