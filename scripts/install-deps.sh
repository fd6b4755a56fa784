#!/usr/bin/env bash
# Installs what building and testing loopwire needs, plus any further package
# names given, skipping what is already there:
#   Debian: cmake make g++ pkg-config libgtest-dev libgmock-dev nlohmann-json3-dev libspeexdsp-dev
#           libpulse-dev libpipewire-0.3-dev (the audio servers' headers: the tool loads their libraries
#           when it runs)
#           (apt-get; needs root or sudo)
#   macOS:  Homebrew's cmake pkg-config googletest nlohmann-json speexdsp, and a C++ compiler
#           from the Xcode Command Line Tools
# Elsewhere it says what to install and exits 1.
set -euo pipefail

requirements="CMake 3.21 or later, a C++17 compiler, pkg-config, GoogleTest/GoogleMock, nlohmann-json 3, speexdsp and (on Linux) the headers of libpulse and libpipewire-0.3"

install_with_apt() {
  local packages=(cmake make g++ pkg-config libgtest-dev libgmock-dev nlohmann-json3-dev libspeexdsp-dev libpulse-dev
    libpipewire-0.3-dev "$@")
  local missing=() package
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update -q
  "${as_root[@]}" apt-get install -y -q "${missing[@]}"
}

install_with_brew() {
  if ! xcrun --find clang++ >/dev/null 2>&1; then
    echo "no C++ compiler: install the Xcode Command Line Tools with 'xcode-select --install', then run this again" >&2
    exit 1
  fi
  local installed=() formula missing=() known each
  while IFS= read -r formula; do installed+=("$formula"); done < <(brew list --formula -1)
  for formula in cmake pkg-config googletest nlohmann-json speexdsp "$@"; do
    known=no
    for each in ${installed[@]+"${installed[@]}"}; do
      [ "$each" = "$formula" ] && known=yes && break
    done
    [ "$known" = yes ] || missing+=("$formula")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  brew install "${missing[@]}"
}

if [ "$(uname -s)" = Darwin ]; then
  if command -v brew >/dev/null 2>&1; then
    install_with_brew "$@"
  else
    echo "no Homebrew here: install it from https://brew.sh and run this again, or install $requirements yourself" >&2
    exit 1
  fi
elif command -v apt-get >/dev/null 2>&1 && command -v dpkg-query >/dev/null 2>&1; then
  install_with_apt "$@"
else
  echo "neither apt-get nor Homebrew here: install $requirements with this system's package manager" >&2
  exit 1
fi
