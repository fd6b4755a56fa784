#!/usr/bin/env bash
# Runs check, create and restore against a temporary copy of a world, as a
# caller would, and prints each reply line as it comes.
#
# usage: examples/cycle.sh [TOOL] [WORLD]
#   TOOL   the loopwire binary (default: loopwire on the PATH)
#   WORLD  a world file (default: examples/worlds/basic.json)
set -u
here=$(cd "$(dirname "$0")" && pwd)
tool=${1:-loopwire}
world=${2:-$here/worlds/basic.json}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$world" "$work/world.json"
export LOOPWIRE_SIM_WORLD="$work/world.json"

# The value of a numeric member of a reply line.
member() { sed -n "s/.*\"$1\":\([0-9][0-9]*\).*/\1/p" <<<"$2"; }

echo "\$ loopwire check"
"$tool" check

echo "\$ loopwire create"
reply=$("$tool" create)
status=$?
echo "$reply"
if [ "$status" -ne 0 ]; then
  echo "(create failed with exit status $status; nothing to restore)"
  exit 0
fi
device=$(member deviceID "$reply")
original=$(member originalOutputID "$reply")

echo "\$ loopwire restore $original $device"
"$tool" restore "$original" "$device"
