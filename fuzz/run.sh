#!/usr/bin/env bash
# Builds the fuzz target with clang on the simulated audio system, replays the
# regression cases, then fuzzes for SECONDS (default 60) from a copy of the
# seed corpus. Any finding fails.
# On macOS, Apple's clang has no libFuzzer: Homebrew's LLVM (brew install llvm)
# is used instead.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build="build-fuzz"  # the binaryDir of the fuzz preset
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

# The fuzz preset names clang++; on macOS, Homebrew's is put in its place.
settings=()
if [ "$(uname -s)" = Darwin ]; then
  compiler=
  for prefix in "$(brew --prefix llvm 2>/dev/null || true)" /opt/homebrew/opt/llvm /usr/local/opt/llvm; do
    if [ -n "$prefix" ] && [ -x "$prefix/bin/clang++" ]; then
      compiler=$prefix/bin/clang++
      break
    fi
  done
  if [ -z "$compiler" ]; then
    echo "Apple's clang ships no libFuzzer: install Homebrew's LLVM with 'brew install llvm' and run this again" >&2
    exit 1
  fi
  settings=(-DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_OSX_ARCHITECTURES="$(uname -m)")
fi

cmake --preset fuzz ${settings[@]+"${settings[@]}"} >/dev/null
cmake --build --preset fuzz -j "$jobs"
fuzzer=$build/fuzz/fuzz_dispatch

# Replaying inputs ends with libFuzzer's "fuzzing was not performed", which
# only means it ran them and did not fuzz: that output is kept out of sight
# unless an input fails.
regressions=(fuzz/regressions/*)
if ! "$fuzzer" "${regressions[@]}" >"$build/replay.log" 2>&1; then
  cat "$build/replay.log"
  echo "a regression input fails again"
  exit 1
fi
echo "replayed ${#regressions[@]} regression inputs: none fails"

rm -rf "$build/corpus" "$build/findings"
mkdir -p "$build/corpus" "$build/findings"
cp fuzz/corpus/* "$build/corpus/"
if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -max_len=512 -len_control=0 -print_final_stats=1 \
  -artifact_prefix="$build/findings/" "$build/corpus" >"$build/fuzz.log" 2>&1; then
  tail -n 80 "$build/fuzz.log"
  echo "fuzzing found a failure; the input is in $build/findings/"
  exit 1
fi
grep -E '^stat::|DONE' "$build/fuzz.log"
