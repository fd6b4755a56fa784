#!/usr/bin/env bash
# Runs check, create and restore as a caller would, and prints each reply
# line as it comes.
#
# usage: examples/cycle.sh [TOOL] [WORLD]
#        examples/cycle.sh --real [TOOL]
#   TOOL   the loopwire binary (default: loopwire on the PATH)
#   WORLD  a world file of the simulated audio system (default:
#          examples/worlds/basic.json); the run uses a temporary copy
#
# Without --real, TOOL must be a build on the simulated audio system; the
# CoreAudio tool is refused, since it would change this Mac's audio setup.
# With --real, the run uses this Mac's audio system: create makes "Ovra Audio"
# the default output, and restore puts the old default back.
set -u
here=$(cd "$(dirname "$0")" && pwd)
real=no
if [ "${1:-}" = --real ]; then
  real=yes
  shift
fi
tool=${1:-loopwire}

if ! command -v "$tool" >/dev/null 2>&1; then
  if [ $# -ge 1 ]; then
    echo "$tool: no such program; name the built tool, for example ./build/loopwire" >&2
  else
    echo "no loopwire on the PATH: name the built tool, for example: examples/cycle.sh ./build/loopwire" >&2
  fi
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The simulated audio system writes a trace when asked; CoreAudio does not.
# check changes nothing, so asking is safe either way.
LOOPWIRE_SIM_WORLD='' LOOPWIRE_SIM_TRACE="$work/probe" "$tool" check >/dev/null 2>&1
simulated=no
[ -s "$work/probe" ] && simulated=yes

if [ "$real" = yes ]; then
  if [ "$simulated" = yes ]; then
    echo "$tool runs on the simulated audio system: nothing real changes; this run uses its demo world."
  else
    echo "This run changes this Mac's real audio setup: create makes the aggregate \"Ovra Audio\""
    echo "the default output, then restore puts the old default back and removes it."
  fi
else
  if [ "$simulated" = no ]; then
    echo "$tool does not run on the simulated audio system (is it the CoreAudio build?)." >&2
    echo "It would change this machine's real audio setup; pass --real to do that on purpose." >&2
    exit 2
  fi
  world=${2:-$here/worlds/basic.json}
  if [ ! -f "$world" ]; then
    echo "$world: no such world file (the examples are in $here/worlds)" >&2
    exit 2
  fi
  cp "$world" "$work/world.json" || exit 2
  export LOOPWIRE_SIM_WORLD="$work/world.json"
fi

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
