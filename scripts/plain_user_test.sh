#!/usr/bin/env bash
# The built plain suite once more as a plain user, as a newcomer runs it on
# his desktop: a uid that no account or group of the machine has gets an
# account only in a mount namespace of this run (copies of passwd and group
# with his line, bound over them), a home and a session's /run/user/<uid>
# (0700) on tmpfs there, and ctest's own output folder (<build>/Testing) as a
# tmpfs of his. Nothing of the machine changes. Root only (CI runs it).
#   scripts/plain_user_test.sh [build folder] [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
fail() {
  echo "scripts/plain_user_test.sh: $*" >&2
  exit 2
}
[ "$(id -u)" -eq 0 ] || fail "needs root, to give a user of its own an account for this run"
build_dir="$(realpath "${1:-build}")"
shift || true
[ -f "$build_dir/CTestTestfile.cmake" ] || fail "no built tests in $build_dir: build first"

if [ -z "${QM_PLAIN_USER_TMP:-}" ]; then
  # Made and removed out here: inside, a tmpfs covers it.
  tmp="$(mktemp -d /tmp/qm-plain-user.XXXXXX)"
  trap 'rmdir "$tmp"' EXIT
  rc=0
  QM_PLAIN_USER_TMP="$tmp" unshare --mount --propagation private \
    "$(pwd)/scripts/plain_user_test.sh" "$build_dir" "$@" || rc=$?
  exit "$rc"
fi

tmp="$QM_PLAIN_USER_TMP"
uid=2000
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
name="qm-plain-$uid"
as_him=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --inh-caps=-all)
mount -t tmpfs -o mode=0755 tmpfs "$tmp"
home="$tmp/home"
install -d -m 0700 -o "$uid" -g "$uid" "$home"
cp /etc/passwd "$tmp/passwd"
cp /etc/group "$tmp/group"
echo "$name:x:$uid:$uid:plain user of the tests:$home:/bin/sh" >>"$tmp/passwd"
echo "$name:x:$uid:" >>"$tmp/group"
mount --bind "$tmp/passwd" /etc/passwd
mount --bind "$tmp/group" /etc/group

# A folder on the way to the tree (and to the fixtures beside it) that others
# may not enter is opened to them in an overlay of this run only.
layer=0
ancestors=()
for dir in "$(realpath .)" "$build_dir"; do
  while [ "$dir" != / ]; do
    ancestors=("$dir" "${ancestors[@]}")
    dir="$(dirname "$dir")"
  done
done
for dir in "${ancestors[@]}"; do
  "${as_him[@]}" test -x "$dir" && continue
  layer=$((layer + 1))
  mkdir "$tmp/upper$layer" "$tmp/work$layer"
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$tmp/upper$layer,workdir=$tmp/work$layer" "$dir"
  chmod o+x "$dir"
done
"${as_him[@]}" test -r "$build_dir/CTestTestfile.cmake" ||
  fail "$build_dir is not readable by others (a umask of 077?)"

runtime=()
if [ -d /run/user ]; then
  mount -t tmpfs -o mode=0755 tmpfs /run/user
  install -d -m 0700 -o "$uid" -g "$uid" "/run/user/$uid"
  runtime=("XDG_RUNTIME_DIR=/run/user/$uid")
fi
mkdir -p "$build_dir/Testing"
mount -t tmpfs -o "mode=0755,uid=$uid,gid=$uid" tmpfs "$build_dir/Testing"

echo "scripts/plain_user_test.sh: the tests as $name (uid $uid), home $home" >&2
cd "$home"
exec "${as_him[@]}" env -i PATH="$PATH" HOME="$home" USER="$name" LOGNAME="$name" \
  LANG="${LANG:-C.UTF-8}" "${runtime[@]}" \
  ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
