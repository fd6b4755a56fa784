#!/usr/bin/env bash
# Compiles every C++ source of the project (syntax and semantics, no link)
# against LLVM's libc++, the C++ library of macOS, with warnings as errors:
# an include that libstdc++ happens to pull in and libc++ does not fails here,
# not first on a Mac. Needs clang++ and libc++ (Debian: libc++-14-dev
# libc++abi-14-dev). GoogleTest comes from the system, built for libstdc++, so
# nothing is linked.
set -euo pipefail
cd "$(dirname "$0")/.."
failed=0
for source in app/*.cpp audio/*.cpp sim/src/*.cpp bench/*.cpp fuzz/*.cpp tests/*.cpp tests/support/*.cpp \
  tests/foundation/*.cpp; do
  if ! clang++ -stdlib=libc++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I. -Isim/include -Itests \
    -DLOOPWIRE_AUDIO_COREAUDIO=0 -DLOOPWIRE_TOOL_PATH='"loopwire"' -DLOOPWIRE_SOURCE_DIR='"."' \
    -DLOOPWIRE_BINARY_DIR='"build"' -DLOOPWIRE_VERSION='"0"' -DLOOPWIRE_SHIPS_SIMULATED=1 "$source"; then
    echo "libc++: $source does not compile"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "every source compiles against libc++"
