#!/usr/bin/env bash
# What capture costs on Linux beside its peers, on private servers: the tool
# (build/loopwire) against parec --latency-msec=20 on PulseAudio and
# pw-record at a 20 ms quantum on PipeWire, each recording the default
# sink's monitor at 16 kHz mono s16le, interleaved in one run while a player
# plays. For each: the recorder's CPU (utime and stime of all its threads,
# from /proc), its wake-ups (context switches of all its threads), and the
# server's CPU beyond what the player alone costs it; the median of RUNS.
#   bench/linux-cost.sh [SECONDS] [RUNS]     (default 60 s, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
runs=${2:-5}
tool=${LOOPWIRE_BENCH_TOOL:-$PWD/build/loopwire}
[ -x "$tool" ] || { echo "build the Linux tool first: build/loopwire" >&2; exit 1; }
ticks=$(getconf CLK_TCK)

# CPU ticks of a process, all threads.
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Context switches of all its threads.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

work=$(mktemp -d)
server=0
player=0
cleanup() {
  [ "$player" -gt 0 ] && kill "$player" 2>/dev/null || true
  [ "$server" -gt 0 ] && kill -- -"$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {
  mkdir -p "$work/$1/run" && chmod 700 "$work/$1/run"
  export HOME="$work/$1" XDG_RUNTIME_DIR="$work/$1/run"
  if [ "$1" = pulseaudio ]; then
    export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR" PULSE_SERVER="unix:$XDG_RUNTIME_DIR/native"
    printf '%s\n' "load-module module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/native" \
      "load-module module-null-sink sink_name=bench rate=48000 channels=2" "set-default-sink bench" >"$work/$1/server.pa"
    setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --file="$work/$1/server.pa" >"$work/$1/server.log" 2>&1 &
  else
    unset PULSE_RUNTIME_PATH
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
    setsid dbus-run-session -- sh -c 'pipewire & sleep 0.2; wireplumber & pipewire-pulse & wait' >"$work/$1/server.log" 2>&1 &
  fi
  server=$!
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if [ "$1" = pipewire ]; then
    for _ in $(seq 50); do
      pactl load-module module-null-sink sink_name=bench rate=48000 channels=2 >/dev/null 2>&1 && break
      sleep 0.1
    done
  fi
  for _ in $(seq 50); do
    pactl set-default-sink bench 2>/dev/null && [ "$(pactl get-default-sink)" = bench ] && return 0
    sleep 0.1
  done
  echo "bench: the $1 server has no sink bench" >&2
  exit 1
}

# The server's processes' CPU ticks: the whole session for PipeWire.
server_cpu() {
  local total=0 pid
  for pid in $(pgrep -s "$(ps -o sid= -p "$server" | tr -d ' ')" 2>/dev/null); do
    [ "$pid" = "$player" ] && continue
    total=$((total + $(cpu "$pid" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# One recording of `seconds`: "cpu% wakeups/s server%".
measure() {
  local before_server after_server pid
  before_server=$(server_cpu)
  "$@" >/dev/null 2>&1 &
  pid=$!
  sleep 1  # its start-up is not what is measured
  local c0 s0 t0
  c0=$(cpu "$pid" 2>/dev/null || echo 0)
  s0=$(switches "$pid")
  t0=$(server_cpu)
  sleep "$seconds"
  local c1 s1 t1
  c1=$(cpu "$pid" 2>/dev/null || echo 0)
  s1=$(switches "$pid")
  t1=$(server_cpu)
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  after_server=$t1
  : "$before_server" "$after_server"
  awk -v c=$((c1 - c0)) -v s=$((s1 - s0)) -v t=$((t1 - t0)) -v k="$ticks" -v d="$seconds" \
    'BEGIN { printf "%.3f %.1f %.3f\n", 100 * c / k / d, s / d, 100 * t / k / d }'
}

for kind in ${LOOPWIRE_BENCH_SERVERS:-pulseaudio pipewire}; do
  start_server "$kind"
  pacat --playback --raw --rate=48000 --channels=2 --format=float32le /dev/zero &
  player=$!
  sleep 1
  idle=$(measure sleep "$seconds" | awk '{ print $3 }')
  if [ "$kind" = pulseaudio ]; then
    peer=(parec --latency-msec=20 --rate=16000 --channels=1 --format=s16le --device=bench.monitor)
    name="parec --latency-msec=20"
  else
    peer=(env PIPEWIRE_LATENCY=320/16000 pw-record -P stream.capture.sink=true --rate 16000 --channels 1 --format s16 -)
    name="pw-record (20 ms)"
  fi
  : >"$work/tool.txt"
  : >"$work/peer.txt"
  for _ in $(seq "$runs"); do
    measure "$tool" capture --rate 16000 --channels 1 --format s16le >>"$work/tool.txt"
    measure "${peer[@]}" >>"$work/peer.txt"
  done
  echo "== $kind: 16 kHz mono s16le, ${seconds} s, median of $runs (server with the player alone: ${idle}% of a core)"
  printf '%-26s %10s %12s %16s\n' recorder "cpu %" "wakeups/s" "server extra %"
  for which in tool peer; do
    label=$([ "$which" = tool ] && echo "loopwire capture" || echo "$name")
    c=$(awk '{ print $1 }' "$work/$which.txt" | median)
    s=$(awk '{ print $2 }' "$work/$which.txt" | median)
    t=$(awk -v idle="$idle" '{ print $3 - idle }' "$work/$which.txt" | median)
    printf '%-26s %10s %12s %16s\n' "$label" "$c" "$s" "$t"
  done
  kill "$player" 2>/dev/null || true
  wait "$player" 2>/dev/null || true
  player=0
  kill -- -"$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=0
done
