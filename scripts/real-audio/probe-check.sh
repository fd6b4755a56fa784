#!/usr/bin/env bash
# Compiles the HAL probe where no macOS SDK exists: -fsyntax-only, with
# warnings as errors, against the declarations in declarations/ (written
# from Apple's documentation for this check alone, split into files as the
# SDK splits its headers): hal-probe.cpp by clang with libstdc++ and with
# libc++, and by g++; hal-probe-tap.mm by clang, with and without ARC, both
# with the tap headers of macOS 14.2 and without them, as an older SDK has
# none. Then it checks that the split bites: a tap call with only the
# tap description's header imported must not compile, as on a Mac. On a Mac
# the scripts that use the probe build it for real (target hal-probe).
# Needs clang++, libc++ and g++.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for library in libstdc++ libc++; do
  clang++ -std=c++17 -stdlib="$library" -Wall -Wextra -Werror -fsyntax-only -I "$here/declarations" "$here/hal-probe.cpp"
done
g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I "$here/declarations" "$here/hal-probe.cpp"
echo "hal-probe.cpp compiles against the declarations: clang with libstdc++ and with libc++, and g++"

# An SDK before macOS 14.2: the same declarations without the two tap headers.
cp -R "$here/declarations" "$work/no-taps"
rm "$work/no-taps/CoreAudio/AudioHardwareTapping.h" "$work/no-taps/CoreAudio/CATapDescription.h"
objcxx() {
  clang++ -x objective-c++ -std=c++17 -fobjc-runtime=macosx-11.0 -Wall -Wextra -Werror -fsyntax-only "$@"
}
for declarations in "$here/declarations" "$work/no-taps"; do
  for arc in -fno-objc-arc -fobjc-arc; do
    objcxx "$arc" -I "$declarations" -I "$here" "$here/hal-probe-tap.mm"
  done
done
echo "hal-probe-tap.mm compiles against the declarations: clang, with and without ARC, with and without the tap headers"

# The tap calls are declared only by AudioHardwareTapping.h.
cat >"$work/missing-import.mm" <<'SOURCE'
#import <CoreAudio/CATapDescription.h>
#include <CoreAudio/CoreAudio.h>
OSStatus make(CATapDescription* description, AudioObjectID* tap) API_AVAILABLE(macos(14.2));
OSStatus make(CATapDescription* description, AudioObjectID* tap) { return AudioHardwareCreateProcessTap(description, tap); }
SOURCE
if objcxx -I "$here/declarations" "$work/missing-import.mm" 2>"$work/missing-import.err"; then
  echo "a tap call compiled without <CoreAudio/AudioHardwareTapping.h>: the declarations no longer split as the SDK does" >&2
  exit 1
fi
grep -q "AudioHardwareCreateProcessTap" "$work/missing-import.err"
echo "without <CoreAudio/AudioHardwareTapping.h> a tap call does not compile, as on a Mac"
