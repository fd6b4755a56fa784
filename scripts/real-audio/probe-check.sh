#!/usr/bin/env bash
# Compiles the HAL probe where no macOS SDK exists: clang's -fsyntax-only,
# with warnings as errors, against the declarations in declarations/ (written
# from Apple's documentation for this check alone), with libstdc++ and with
# libc++. On a Mac every CoreAudio build compiles it for real (target
# hal-probe). Needs clang++ and libc++.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for library in libstdc++ libc++; do
  clang++ -std=c++17 -stdlib="$library" -Wall -Wextra -Werror -fsyntax-only -I "$here/declarations" "$here/hal-probe.cpp"
done
echo "hal-probe.cpp compiles against the declarations, with libstdc++ and with libc++"
