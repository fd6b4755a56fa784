#!/usr/bin/env bash
# Makes a universal libspeexdsp.a (arm64 and x86_64) for the universal
# release, from Homebrew's bottles of speexdsp for both architectures, and
# prints its path:
#   cmake --preset release -DLOOPWIRE_SPEEXDSP_ARCHIVE="$(bash scripts/universal-speexdsp.sh)"
# macOS only; it needs Homebrew and lipo.
set -euo pipefail
[ "$(uname -s)" = Darwin ] || { echo "universal-speexdsp.sh runs on macOS only" >&2; exit 2; }
out=${1:-build-deps/speexdsp}
mkdir -p "$out"
archives=()
for tag in arm64_sonoma sonoma; do
  bottle=$(brew fetch --force --bottle-tag="$tag" speexdsp 2>/dev/null | sed -n 's/^Downloaded to: //p' | tail -n 1)
  [ -n "$bottle" ] || bottle=$(brew --cache --bottle-tag="$tag" speexdsp)
  mkdir -p "$out/$tag"
  tar -xzf "$bottle" -C "$out/$tag"
  archive=$(find "$out/$tag" -name libspeexdsp.a | head -n 1)
  [ -n "$archive" ] || { echo "no libspeexdsp.a in the $tag bottle" >&2; exit 1; }
  archives+=("$archive")
done
lipo -create "${archives[@]}" -output "$out/libspeexdsp.a"
lipo -archs "$out/libspeexdsp.a" >&2
echo "$PWD/$out/libspeexdsp.a"
