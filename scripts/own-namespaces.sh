# Sourced by the scripts that run the daemon beside the user's own
# (scripts/desktop_shape_test.sh, bench/follow_common.sh): a network (only
# loopback, up) and a mount namespace of their own, so that what they mount
# and the ports they bind are seen by nothing outside.
#
#   exec_in_own_namespaces <setup> <command> [args...]
#
# Becomes command (keeping the caller's pid) in them, once the sh text setup
# has run there with the right to mount. Root enters them as he is. Any
# other user enters through a user namespace that maps him to root, where
# setup runs; command then runs in one nested in it that maps him back to
# his own uid and gid, without capabilities, so that what it starts sees the
# uid it has outside and takes no root branch. In setup, QM_OWN_UID is the
# uid outside (for paths such as /run/user/<uid>); $(id -u) and $(id -g)
# are what a mount's uid= and gid= take there. Fails with unshare's or
# setup's words when either fails.
#
#   own_namespaces_usable    succeeds when they can be entered here; else
#                            says why on standard output and fails

own_namespaces_user() {
  if [ "$(id -u)" -ne 0 ]; then echo --user --map-root-user; fi
}

own_namespaces_usable() {
  local err
  # shellcheck disable=SC2046
  err="$(unshare $(own_namespaces_user) --net --mount true 2>&1)" && return 0
  echo "${err:-unshare failed}"
  return 1
}

exec_in_own_namespaces() {
  local setup="$1" back='exec "$@"'
  shift
  if [ "$(id -u)" -ne 0 ]; then
    back="exec unshare --map-user=$(id -u) --map-group=$(id -g) -- \"\$@\""
  fi
  # shellcheck disable=SC2046
  QM_OWN_UID="$(id -u)" exec unshare $(own_namespaces_user) --net --mount --propagation private -- \
    sh -ec "ip link set lo up
$setup
unset QM_OWN_UID
$back" sh "$@"
}
