#!/usr/bin/env bash
# scripts/bootstrap keeps a build folder's debug-info level unless one is
# given: a fresh folder gets full, a level given is kept by later runs
# without one, and a level given again replaces it.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
level() { sed -n 's/^QM_DEBUG_INFO:STRING=//p' "$tmp/build/CMakeCache.txt"; }
configure() { env -u QM_DEBUG_INFO BUILD_DIR="$tmp/build" "$@" scripts/bootstrap; }

# Each row: the QM_DEBUG_INFO given ("" for none), then the level wanted after.
rows=(
  ":full"      # a fresh folder: CMake's default
  "lines:lines"
  ":lines"     # kept, as a plain scripts/run after a lines build
  ":lines"
  "none:none"
  "full:full"
)
for row in "${rows[@]}"; do
  given="${row%%:*}"
  want="${row#*:}"
  if [ -n "$given" ]; then configure QM_DEBUG_INFO="$given"; else configure; fi
  got="$(level)"
  [ "$got" = "$want" ] || fail "QM_DEBUG_INFO='$given': the build has '$got', not '$want'"
done
echo "ok"
