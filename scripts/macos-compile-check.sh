#!/usr/bin/env bash
# Compiles every source of the Mac build where no macOS SDK exists, so that a
# line only a Mac compiles fails here first: -fsyntax-only, warnings as
# errors, clang with libc++ (the C++ library of macOS), with the Core Audio
# backend on, against the declarations in scripts/macos-sdk/ (written from
# Apple's documentation for this check alone, split into files as the SDK
# splits its headers). The Objective-C++ files are compiled with and without
# ARC, and against a copy without the tap headers, as an SDK before macOS
# 14.2 has none. The sources come from cmake/sources.cmake, the list the
# build itself uses. Needs clang++, libc++, cmake and speexdsp's headers.
set -euo pipefail
cd "$(dirname "$0")/.."
sdk=scripts/macos-sdk
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp -R "$sdk" "$work/no-taps"
rm "$work/no-taps/CoreAudio/AudioHardwareTapping.h" "$work/no-taps/CoreAudio/CATapDescription.h"

read -r -a speex <<<"$(pkg-config --cflags speexdsp)"
# __APPLE__ too, so that a branch on it anywhere, a header of the project's or
# of the C++ library, is compiled as a Mac compiles it.
flags=(-std=c++17 -stdlib=libc++ -Wall -Wextra -Werror -fsyntax-only -I . "${speex[@]}"
  -D__APPLE__=1 -D__MACH__=1 -DLOOPWIRE_AUDIO_COREAUDIO=1 -DLOOPWIRE_VERSION='"0"' -DLOOPWIRE_AUDIO_NAME='"coreaudio"')

sources=$(cmake -DBACKEND=coreaudio -P cmake/sources.cmake 2>&1)
count=0
for source in $sources; do
  case $source in
    *.mm)
      for declarations in "$sdk" "$work/no-taps"; do
        for arc in -fno-objc-arc -fobjc-arc; do
          clang++ -x objective-c++ -fobjc-runtime=macosx-11.0 "$arc" "${flags[@]}" -isystem "$declarations" "$source"
        done
      done
      ;;
    *) clang++ "${flags[@]}" -isystem "$sdk" "$source" ;;
  esac
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "macos-compile-check: no sources listed" >&2; exit 1; }
echo "the Mac build's $count sources compile against the declarations (libc++, warnings as errors; the .mm files with and without ARC and the tap headers)"

# The split bites: the tap calls are declared only by AudioHardwareTapping.h.
cat >"$work/missing-import.mm" <<'SOURCE'
#import <CoreAudio/CATapDescription.h>
#include <CoreAudio/CoreAudio.h>
OSStatus make(CATapDescription* description, AudioObjectID* tap) API_AVAILABLE(macos(14.2));
OSStatus make(CATapDescription* description, AudioObjectID* tap) { return AudioHardwareCreateProcessTap(description, tap); }
SOURCE
if clang++ -x objective-c++ -fobjc-runtime=macosx-11.0 "${flags[@]}" -isystem "$sdk" "$work/missing-import.mm" \
  2>"$work/missing-import.err"; then
  echo "a tap call compiled without <CoreAudio/AudioHardwareTapping.h>: the declarations no longer split as the SDK does" >&2
  exit 1
fi
grep -q "AudioHardwareCreateProcessTap" "$work/missing-import.err"
echo "without <CoreAudio/AudioHardwareTapping.h> a tap call does not compile, as on a Mac"
