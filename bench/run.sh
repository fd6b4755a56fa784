#!/usr/bin/env bash
# Builds the tool in Release on the simulated audio system, on every platform
# (the CoreAudio tool would change this Mac's audio setup hundreds of times),
# and runs the benchmark on it: with the C++ runtime linked dynamically and,
# off Apple platforms, statically.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
variants="dynamic static"
[ "$(uname -s)" = Darwin ] && variants=dynamic  # Apple's linker has no static C++ runtime
for variant in $variants; do
  build=build-bench-$variant  # the binaryDir of the preset bench-$variant
  cmake --preset "bench-$variant" >/dev/null
  cmake --build --preset "bench-$variant" -j "$jobs" >/dev/null
  work=$(mktemp -d)
  echo "== C++ runtime linked $variant ($(wc -c <"$build/loopwire" | tr -d ' ') bytes)"
  "$build/bench/loopwire_bench" "$build/loopwire" "$build/bench/loopwire_trivial" "$work"
  "$build/bench/loopwire_capture_bench" "$build/loopwire" "$work" 5
  rm -rf "$work"
  echo
done

# On Linux with PulseAudio installed: the Linux tool's capture at real time
# against a private server with a null sink, stopped by its pid.
if [ "$(uname -s)" = Linux ] && command -v pulseaudio >/dev/null && command -v pactl >/dev/null; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs" --target loopwire >/dev/null
  work=$(mktemp -d)
  mkdir -m 700 "$work/run"
  {
    echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$work/run/native"
    echo "load-module module-null-sink sink_name=bench rate=48000 channels=2"
  } >"$work/server.pa"
  export HOME="$work" XDG_RUNTIME_DIR="$work/run" PULSE_RUNTIME_PATH="$work/run" PULSE_SERVER="unix:$work/run/native"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --file="$work/server.pa" >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  echo "== the Linux tool on a private PulseAudio server"
  LOOPWIRE_BENCH_PULSE_TOOL="$PWD/build/loopwire" build-bench-dynamic/bench/loopwire_capture_bench \
    build-bench-dynamic/loopwire "$work" 5 | sed -n '/PulseAudio server/,$p'
  kill "$server"
  wait "$server" 2>/dev/null || true
  rm -rf "$work"
fi
