# Sourced by scripts/run (and its test): a D-Bus session bus and a
# gnome-keyring of their own, so that what the development daemon stores
# (its sign-in key, under the same item an installed daemon uses) never
# reaches the player's keyring.
#
#   . scripts/private-keyring.sh
#   start_private_keyring <folder>   # exports DBUS_SESSION_BUS_ADDRESS
#   ...
#   stop_private_keyring
#
# The keyring's files live under <folder>. The player's XDG_RUNTIME_DIR is
# left as it is for everything else (a Wayland display is found through
# it); only the bus and the keyring daemon see the private folders, so a
# service the bus starts on demand cannot open the player's keyrings either.

private_keyring_bus_pid=""
private_keyring_pid=""

private_keyring_answers() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}

start_private_keyring() {
  local dir="$1" address pid control
  mkdir -p "$dir/runtime" "$dir/data"
  chmod 700 "$dir" "$dir/runtime" "$dir/data"
  { read -r address; read -r pid; } < <(
    XDG_RUNTIME_DIR="$dir/runtime" XDG_DATA_HOME="$dir/data" \
      dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null)
  if [ -z "${address:-}" ]; then
    echo "scripts/run: could not start a private D-Bus session" >&2
    return 1
  fi
  private_keyring_bus_pid="$pid"
  export DBUS_SESSION_BUS_ADDRESS="$address"
  # An empty line as the password unlocks (and on first use creates) the
  # login collection the key is stored in; no input at all would prompt.
  control="$(echo | XDG_RUNTIME_DIR="$dir/runtime" XDG_DATA_HOME="$dir/data" \
    gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  private_keyring_pid="$(printf '%s\n' "$control" | sed -n 's/^GNOME_KEYRING_PID=//p')"
  for _ in $(seq 100); do private_keyring_answers && break; sleep 0.05; done
  if ! private_keyring_answers; then
    echo "scripts/run: the private keyring did not start" >&2
    return 1
  fi
}

stop_private_keyring() {
  if [ -n "$private_keyring_pid" ]; then kill "$private_keyring_pid" 2>/dev/null || true; fi
  if [ -n "$private_keyring_bus_pid" ]; then kill "$private_keyring_bus_pid" 2>/dev/null || true; fi
  private_keyring_pid=""
  private_keyring_bus_pid=""
}
