#!/usr/bin/env bash
# Installs from Debian's packages what building and testing loopwire needs,
# plus any further package names given, skipping those already installed.
# Needs root (or sudo). Elsewhere, install the same with your package manager:
# CMake, a C++17 compiler, GoogleTest/GoogleMock and nlohmann-json.
set -euo pipefail
packages=(cmake make g++ libgtest-dev libgmock-dev nlohmann-json3-dev "$@")
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
command -v apt-get >/dev/null || { echo "missing: ${missing[*]} (no apt-get here)" >&2; exit 1; }
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q "${missing[@]}"
