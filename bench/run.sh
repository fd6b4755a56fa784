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
