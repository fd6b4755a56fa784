#!/usr/bin/env bash
# Builds the fuzz target with clang on the simulated audio system, replays the
# regression cases, then fuzzes for SECONDS (default 60) from a copy of the
# seed corpus. Any finding fails.
# On macOS, Apple's clang has no libFuzzer: Homebrew's LLVM (brew install llvm)
# is used instead.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build-fuzz
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

compiler=clang++
platform=()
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
  platform=(-DCMAKE_OSX_ARCHITECTURES="$(uname -m)")
fi

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLOOPWIRE_AUDIO=simulated -DLOOPWIRE_FUZZ=ON -DLOOPWIRE_BUILD_TESTS=OFF ${platform[@]+"${platform[@]}"} >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_dispatch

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
