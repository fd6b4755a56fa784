#!/usr/bin/env bash
# Builds the tool in Release, with the C++ runtime linked dynamically and
# statically, and runs the benchmark on each.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
for variant in dynamic static; do
  build=build-bench-$variant
  static=OFF
  [ "$variant" = static ] && static=ON
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLOOPWIRE_BUILD_TESTS=OFF -DLOOPWIRE_BENCH=ON \
    -DLOOPWIRE_STATIC_RUNTIME=$static >/dev/null
  cmake --build "$build" -j "$jobs" --target loopwire loopwire_bench loopwire_trivial >/dev/null
  work=$(mktemp -d)
  echo "== C++ runtime linked $variant ($(stat -c %s "$build/loopwire") bytes)"
  "$build/bench/loopwire_bench" "$build/loopwire" "$build/bench/loopwire_trivial" "$work"
  rm -rf "$work"
  echo
done
