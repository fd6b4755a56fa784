#!/usr/bin/env bash
# Runs scripts/install-deps.sh with a PATH that holds only stand-ins for
# uname, brew and xcrun (each records its arguments), so no package manager
# of this machine is reached, and checks what it asked brew to do.
# usage: install_deps_test.sh SOURCE_DIR
set -u
script=$1/scripts/install-deps.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# stand_in NAME BODY: a program on the stand-in PATH, run by this bash.
stand_in() {
  printf '#!%s\n%s\n' "$BASH" "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}

# scenario SYSTEM BREW XCRUN: a fresh stand-in PATH. SYSTEM is what uname -s
# prints; BREW is the installed formulae (or "none": no brew at all); XCRUN
# is ok or fail.
scenario() {
  rm -rf "${work:?}/bin" "${work:?}/log"
  mkdir -p "$work/bin"
  : >"$work/log"
  stand_in uname "echo \"uname \$*\" >>'$work/log'; echo $1"
  if [ "$2" != none ]; then
    stand_in brew "echo \"brew \$*\" >>'$work/log'
case \"\$1 \$2\" in
  'list --formula') for f in $2; do echo \"\$f\"; done ;;
esac"
  fi
  if [ "$3" = ok ]; then
    stand_in xcrun "echo \"xcrun \$*\" >>'$work/log'; echo /usr/bin/clang++"
  else
    stand_in xcrun "echo \"xcrun \$*\" >>'$work/log'; echo 'xcrun: error: invalid active developer path' >&2; exit 1"
  fi
}

# expect NAME STATUS LOG_PATTERN OUTPUT_PATTERN [ARGS...]
expect() {
  local name=$1 status=$2 log_pattern=$3 output_pattern=$4
  shift 4
  local output actual
  output=$(PATH="$work/bin" "$BASH" "$script" "$@" 2>&1)
  actual=$?
  local log
  log=$(cat "$work/log")
  if [ "$actual" -ne "$status" ] || ! [[ "$log" =~ $log_pattern ]] || ! [[ "$output" =~ $output_pattern ]]; then
    echo "FAIL $name: status $actual (expected $status)"
    echo "  calls:  $(tr '\n' '|' <"$work/log")"
    echo "  output: $output"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

scenario Darwin "cmake git" ok
expect "installs only the missing formulae, and the extra names" 0 \
  $'brew list --formula -1\nbrew install pkg-config googletest nlohmann-json speexdsp llvm$' \
  "installing: pkg-config googletest nlohmann-json speexdsp llvm" llvm

scenario Darwin "nlohmann-json cmake googletest pkg-config speexdsp" ok
expect "installs nothing when all are there" 0 $'^uname -s\nxcrun --find clang\\+\\+\nbrew list --formula -1$' "^$"

scenario Darwin "" fail
expect "stops without the Command Line Tools, before brew installs anything" 1 \
  $'^uname -s\nxcrun --find clang\\+\\+$' "xcode-select --install"

scenario Darwin none ok
expect "names Homebrew and what to install on a Mac without it" 1 "^uname -s$" \
  "https://brew.sh.*CMake 3.21 or later, a C\\+\\+17 compiler, pkg-config, GoogleTest/GoogleMock, nlohmann-json 3, speexdsp and \(on Linux\) the headers of libpulse and libpipewire-0.3"

scenario Linux none ok
expect "names what to install with neither apt-get nor brew" 1 "^uname -s$" \
  "neither apt-get nor Homebrew.*CMake 3.21 or later, a C\\+\\+17 compiler, pkg-config, GoogleTest/GoogleMock, nlohmann-json 3, speexdsp and \(on Linux\) the headers of libpulse and libpipewire-0.3"

[ "$failures" -eq 0 ]
