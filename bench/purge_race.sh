#!/usr/bin/env bash
# By hand, not a test (root): the purge race of a linked state folder
# repeated. Runs the uninstall test's race <runs> times (60 purges in each
# of two shapes: another user swaps a folder on the link's way, or the
# target itself, for his link into the player's home) and prints how many
# purges removed anything outside the target's tree, out of how many, and
# how many removed the target.
#
#   bench/purge_race.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
runs="${1:-10}"
test="$build_dir/services/daemon/internal/localapi/qm_localapi_uninstall_test"
filter="LinkedStateFolderTest.NothingElseGoesWhateverIsRenamedOnTheWay"
if [ "$(id -u)" -ne 0 ]; then
  echo "purge race: needs root (the racer is another uid)" >&2
  exit 2
fi
"$test" --gtest_filter="$filter" --gtest_repeat="$runs" 2>&1 |
  awk '/^purge race: / { lost += $6; all += $8; removed += $NF }
       END {
         if (all == 0) { print "purge race: no purge ran"; exit 1 }
         printf "purge race: %d of %d purges removed something outside the target; %d removed the target\n", lost, all, removed
         exit lost > 0
       }'
