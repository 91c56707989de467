#!/usr/bin/env bash
# Remakes the minisign fixtures of minisign_test.cpp with the minisign program
# (Debian package minisign). Secret keys live only in a temporary folder.
#   pkg/platform/testdata/minisign/make_fixtures.sh
set -euo pipefail
cd "$(dirname "$0")"
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
minisign -G -W -p a.pub -s "$keys/a.key" >/dev/null
minisign -G -W -p b.pub -s "$keys/b.key" >/dev/null
printf 'quivermoss release notes\nline two\n' >message.txt
minisign -S -s "$keys/a.key" -m message.txt -x message.txt.minisig -t "release v1.2.3" >/dev/null
minisign -S -l -s "$keys/a.key" -m message.txt -x message.txt.legacy.minisig \
  -t "legacy release v1.2.3" >/dev/null
minisign -S -s "$keys/b.key" -m message.txt -x message.txt.b.minisig -t "other key" >/dev/null
