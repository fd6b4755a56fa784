#!/usr/bin/env bash
# Builds the fuzz target with clang, replays the regression cases, then fuzzes
# for SECONDS (default 60) from a copy of the seed corpus. Any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLOOPWIRE_FUZZ=ON -DLOOPWIRE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_dispatch

"$build/fuzz_dispatch" fuzz/regressions/*

rm -rf "$build/corpus" "$build/findings"
mkdir -p "$build/corpus" "$build/findings"
cp fuzz/corpus/* "$build/corpus/"
if ! "$build/fuzz_dispatch" -max_total_time="$seconds" -timeout=10 -max_len=512 -len_control=0 -print_final_stats=1 \
  -artifact_prefix="$build/findings/" "$build/corpus" >"$build/fuzz.log" 2>&1; then
  tail -n 80 "$build/fuzz.log"
  echo "fuzzing found a failure; the input is in $build/findings/"
  exit 1
fi
grep -E '^stat::|DONE' "$build/fuzz.log"
