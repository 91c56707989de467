#!/usr/bin/env bash
# Remakes the release fixtures of updatecheck_test.cpp: an installer, the
# SHA256SUMS file listing it on its third line, and minisign signatures of
# that file by key a ("ED" and legacy "Ed") and by another key b. Needs the
# minisign program (Debian package minisign); secret keys live only in a
# temporary folder.
#   services/daemon/internal/updatecheck/testdata/make_fixtures.sh
set -euo pipefail
cd "$(dirname "$0")"
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
minisign -G -W -p a.pub -s "$keys/a.key" >/dev/null
minisign -G -W -p "$keys/b.pub" -s "$keys/b.key" >/dev/null
printf 'MZ pretend installer v1.2.0\n' >installer.exe
{
  printf '%s  %s\n' "$(printf 'notes\n' | sha256sum | cut -d' ' -f1)" release-notes.txt
  printf '%s *%s\n' "$(printf 'other\n' | sha256sum | cut -d' ' -f1)" installer.exe
  sha256sum installer.exe
} >SHA256SUMS
minisign -S -s "$keys/a.key" -m SHA256SUMS -x SHA256SUMS.minisig -t "v1.2.0" >/dev/null
minisign -S -l -s "$keys/a.key" -m SHA256SUMS -x SHA256SUMS.legacy.minisig -t "v1.2.0" >/dev/null
minisign -S -s "$keys/b.key" -m SHA256SUMS -x SHA256SUMS.b.minisig -t "v1.2.0" >/dev/null
