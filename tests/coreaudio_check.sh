#!/usr/bin/env bash
# Runs the CoreAudio tool's check on this Mac (check changes nothing) and
# asserts one reply line with its three keys in order, and exit status 0.
# usage: coreaudio_check.sh TOOL
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$1" check >"$out"
status=$?
cat "$out"
[ "$status" -eq 0 ] || { echo "exit status $status, not 0"; exit 1; }
lines=$(wc -l <"$out" | tr -d ' ')
[ "$lines" -eq 1 ] || { echo "expected one line, got $lines"; exit 1; }
string='"([^"\\]|\\.)*"'
grep -Eq "^\{\"installed\":(true|false),\"deviceUID\":$string,\"deviceName\":$string\}$" "$out" ||
  { echo "not a check reply"; exit 1; }
