#!/usr/bin/env bash
# Compiles the HAL probe where no macOS SDK exists: -fsyntax-only, with
# warnings as errors, against the declarations in declarations/ (written
# from Apple's documentation for this check alone), by clang with libstdc++
# and with libc++, and by g++; and its Objective-C++ part by clang. On a Mac every CoreAudio build compiles it for
# real (target hal-probe). Needs clang++, libc++ and g++.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for library in libstdc++ libc++; do
  clang++ -std=c++17 -stdlib="$library" -Wall -Wextra -Werror -fsyntax-only -I "$here/declarations" "$here/hal-probe.cpp"
done
g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I "$here/declarations" "$here/hal-probe.cpp"
echo "hal-probe.cpp compiles against the declarations: clang with libstdc++ and with libc++, and g++"
# The process taps, Objective-C++: clang only, without ARC (as the probe
# builds) and with it.
for arc in -fno-objc-arc -fobjc-arc; do
  clang++ -x objective-c++ -std=c++17 "$arc" -fobjc-runtime=macosx-11.0 -Wall -Wextra -Werror -fsyntax-only \
    -I "$here/declarations" -I "$here" "$here/hal-probe-tap.mm"
done
echo "hal-probe-tap.mm compiles against the declarations: clang, with and without ARC"
