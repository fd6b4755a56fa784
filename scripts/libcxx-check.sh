#!/usr/bin/env bash
# Compiles every C++ source of the build (the tool, the simulated audio
# system, the tests, the benchmark and the fuzz target; syntax and semantics,
# no link) against LLVM's libc++, the C++ library of macOS, with warnings as
# errors: an include that libstdc++ happens to pull in and libc++ does not
# fails here, not first on a Mac. The sources and their flags come from the
# libcxx preset's compile_commands.json. Needs clang++ and libc++ (Debian:
# libc++-14-dev libc++abi-14-dev). GoogleTest comes from the system, built for
# libstdc++, so nothing is linked.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset libcxx >/dev/null
cmake -DCOMMANDS=build-libcxx/compile_commands.json -DJOBS="$(getconf _NPROCESSORS_ONLN)" -P scripts/libcxx-check.cmake
