#!/usr/bin/env bash
# Runs the tool once under valgrind memcheck on a copy of a world file and
# fails on any memory error or definite leak.
# usage: memcheck.sh VALGRIND TOOL WORLD ARGS...
# An empty VALGRIND reports the test as skipped (exit 77).
set -u
valgrind=$1 tool=$2 world=$3
shift 3
if [ -z "$valgrind" ]; then
  echo "skipped: valgrind is not installed here (there is none for current macOS)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$world" "$dir/world.json"
LOOPWIRE_SIM_WORLD="$dir/world.json" LOOPWIRE_SIM_TRACE="$dir/trace" \
  "$valgrind" --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
  --log-file="$dir/valgrind.log" "$tool" "$@" >"$dir/out"
status=$?
cat "$dir/valgrind.log"
if [ "$status" -eq 99 ] || [ -s "$dir/valgrind.log" ]; then
  echo "memcheck found errors (exit $status)"
  exit 1
fi
lines=$(wc -l <"$dir/out")
if [ "$lines" -ne 1 ]; then
  echo "expected one reply line, got $lines"
  exit 1
fi
if [ -e "$dir/trace" ] && ! tail -n 1 "$dir/trace" | grep -q '"op":"end","live":0}'; then
  echo "CoreFoundation objects left alive: $(tail -n 1 "$dir/trace")"
  exit 1
fi
cat "$dir/out"
