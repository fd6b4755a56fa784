#!/usr/bin/env bash
# Builds speexdsp for Windows (x86_64, static, with mingw-w64's posix
# compilers) from Debian's own source package, for the windows-cross preset:
#   bash scripts/windows-speexdsp.sh [PREFIX]      # PREFIX: build-windows-deps
# The source comes through apt-get source from the suite and the archive this
# machine already installs from, with a deb-src entry of its own in a private
# apt configuration: the machine's sources are left as they are. Nothing is
# fetched from anywhere else. Skips the work when PREFIX already holds it.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-build-windows-deps}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
if [ -f "$prefix/lib/libspeexdsp.a" ] && [ -f "$prefix/lib/pkgconfig/speexdsp.pc" ]; then
  echo "speexdsp for Windows is in $prefix"
  exit 0
fi
command -v x86_64-w64-mingw32-gcc-posix >/dev/null || { echo "no x86_64-w64-mingw32-gcc-posix: install gcc-mingw-w64-x86-64-posix" >&2; exit 1; }
command -v dpkg-source >/dev/null || { echo "no dpkg-source: install dpkg-dev" >&2; exit 1; }

# The archive and suite of this machine's own packages.
suite=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release | tr -d '"')
[ -n "$suite" ] || { echo "no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
# shellcheck disable=SC2016 # apt-get expands $(REPO_URI) and $(RELEASE) itself
archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' |
  awk -v suite="$suite" '$2 == suite { print $1; exit }')
[ -n "$archive" ] || { echo "no archive of $suite in this machine's apt sources" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/source"
printf 'deb-src %s %s main\n' "$archive" "$suite" >"$work/sources.list"
apt_private=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/none"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=")
apt-get "${apt_private[@]}" update -q >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; exit 1; }
(cd "$work/source" && apt-get "${apt_private[@]}" source -q speexdsp >"$work/source.log" 2>&1) ||
  { cat "$work/source.log" >&2; exit 1; }
tree=$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name 'speexdsp-*' | head -n 1)
[ -n "$tree" ] || { echo "apt-get source speexdsp left no source tree" >&2; exit 1; }
echo "building $(basename "$tree") for x86_64-w64-mingw32"

cd "$tree"
[ -x configure ] || autoreconf -fi >"$work/autoreconf.log" 2>&1
./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --prefix="$prefix" \
  --enable-static --disable-shared --disable-examples >"$work/configure.log" 2>&1 ||
  { tail -n 30 "$work/configure.log" >&2; exit 1; }
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
if ! { make -j "$jobs" && make install; } >"$work/make.log" 2>&1; then
  tail -n 30 "$work/make.log" >&2
  exit 1
fi
echo "speexdsp for Windows installed in $prefix"
