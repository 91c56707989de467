#!/usr/bin/env bash
# scripts/run's keyring: with the player's Secret Service answering (here a
# private session standing in for it, holding an installed daemon's key),
# the development sign-in's key goes to scripts/run's own keyring and the
# player's item is left as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp="$(mktemp -d)"
mkdir "$tmp/home"
export HOME="$tmp/home"
player_bus_pid=""
cleanup() {
  stop_private_keyring
  if [ -n "$player_bus_pid" ]; then kill "$player_bus_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

. scripts/private-keyring.sh

# The player's session: its keyring holds the installed daemon's key.
start_private_keyring "$tmp/player"
player_bus="$DBUS_SESSION_BUS_ADDRESS"
player_bus_pid="$private_keyring_bus_pid"
player_keyring_pid="$private_keyring_pid"
private_keyring_bus_pid=""
private_keyring_pid=""
printf 'installed-key' | secret-tool store --label=installed service com.quivermoss.daemon account api-key
[ "$(secret-tool lookup service com.quivermoss.daemon account api-key)" = installed-key ] ||
  fail "the player's keyring did not take the installed key"

# What scripts/run does with that session answering.
grep -q '^start_private_keyring "\$run_dir/keyring"$' scripts/run ||
  fail "scripts/run does not always start its own keyring"
start_private_keyring "$tmp/run"
[ "$DBUS_SESSION_BUS_ADDRESS" != "$player_bus" ] || fail "scripts/run kept the player's bus"
# The development sign-in stores its key under the installed daemon's item.
printf 'dev-key-1' | secret-tool store --label=dev service com.quivermoss.daemon account api-key
[ "$(secret-tool lookup service com.quivermoss.daemon account api-key)" = dev-key-1 ] ||
  fail "the private keyring did not take the development key"
[ -n "$(ls -A "$tmp/run/data")" ] || fail "the private keyring keeps no files of its own"

# The player's keyring: the installed key, untouched.
[ "$(DBUS_SESSION_BUS_ADDRESS="$player_bus" secret-tool lookup service com.quivermoss.daemon \
  account api-key)" = installed-key ] || fail "the player's key was replaced"
found="$(DBUS_SESSION_BUS_ADDRESS="$player_bus" secret-tool search --all service \
  com.quivermoss.daemon account api-key 2>&1 | grep -c '^secret = ' || true)"
[ "$found" = 1 ] || fail "the player's keyring holds $found items for the key, not 1"
kill "$player_keyring_pid" 2>/dev/null || true
echo "ok"
