#!/usr/bin/env bash
# Compiles audio/files_apple.mm as Objective-C++ with clang off a Mac and
# tests it:
#   1. against GNUstep's Foundation (manual reference counting, the GCC
#      Objective-C runtime), linked into tests/foundation/files_check.cpp and
#      run on paths of each kind;
#   2. under ARC, against the project's own declarations of the Foundation
#      calls it makes (no ARC-capable Foundation exists here), compile only.
# Both compiles use -Wall -Wextra -Werror. Needs clang++, gnustep-config
# (Debian: clang libgnustep-base-dev gnustep-make). Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
for program in clang++ gnustep-config gcc; do
  command -v "$program" >/dev/null || { echo "foundation-test: $program is missing" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

warnings=(-Wall -Wextra -Werror)
# gnustep-config's flags, without its dependency-file options.
objc_flags=()
for flag in $(gnustep-config --objc-flags); do
  case $flag in -MMD | -MP) ;; *) objc_flags+=("$flag") ;; esac
done
read -r -a base_libs <<<"$(gnustep-config --base-libs)"
gcc_include=$(gcc -print-file-name=include)  # where GCC's runtime keeps objc/objc.h

echo "== files_apple.mm with GNUstep's Foundation, without ARC"
clang++ -x objective-c++ -std=c++17 "${objc_flags[@]}" -fobjc-runtime=gcc -I"$gcc_include" -I. \
  "${warnings[@]}" -c audio/files_apple.mm -o "$work/files_apple.o"
clang++ -std=c++17 -I. "${warnings[@]}" -c tests/foundation/files_check.cpp -o "$work/files_check.o"
clang++ -std=c++17 -stdlib=libc++ -I. "${warnings[@]}" -fsyntax-only tests/foundation/files_check.cpp  # and with macOS's C++ library
clang++ "$work/files_check.o" "$work/files_apple.o" "${base_libs[@]}" -o "$work/files_check"
mkdir "$work/scratch"
"$work/files_check" "$work/scratch"

echo "== files_apple.mm under ARC (compile only)"
clang++ -x objective-c++ -std=c++17 -fobjc-arc -fobjc-runtime=macosx-11.0 -I tests/foundation/arc-declarations -I. \
  "${warnings[@]}" -fsyntax-only audio/files_apple.mm
echo "ok   compiles under ARC without a warning"
