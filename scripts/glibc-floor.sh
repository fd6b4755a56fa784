#!/usr/bin/env bash
# Checks that a Linux tool runs on glibc FLOOR (default 2.34: Ubuntu 22.04,
# Debian 12, Fedora 35) and later: that no symbol it takes from glibc is of a
# newer version. Prints the newest version it needs; exits 1 above the floor.
#   scripts/glibc-floor.sh TOOL [FLOOR]
# readelf (binutils) reads a tool of any architecture.
set -euo pipefail
tool=${1:?usage: glibc-floor.sh TOOL [FLOOR]}
floor=${2:-2.34}
[ -f "$tool" ] || { echo "no tool at $tool" >&2; exit 1; }
# The version each imported symbol names, as in "memcpy@GLIBC_2.14 (3)".
versions=$(readelf --dyn-syms --wide "$tool" | grep -o '@GLIBC_[0-9][0-9.]*' | sed 's/^@GLIBC_//' | sort -u)
if [ -z "$versions" ]; then
  echo "$tool takes no versioned symbol from glibc: not a dynamically linked glibc program" >&2
  exit 1
fi
# The newest, compared number by number (sort -V is not everywhere).
newest=$(printf '%s\n' "$versions" | awk -F. '
  { major = $1 + 0; minor = $2 + 0; patch = $3 + 0 }
  NR == 1 || major > bm || (major == bm && (minor > bn || (minor == bn && patch > bp))) {
    bm = major; bn = minor; bp = patch; best = $0 }
  END { print best }')
above=$(printf '%s\n%s\n' "$newest" "$floor" | awk -F. '
  NR == 1 { a = $1 * 1000000 + $2 * 1000 + $3 } NR == 2 { b = $1 * 1000000 + $2 * 1000 + $3 }
  END { print (a > b) ? "yes" : "no" }')
if [ "$above" = yes ]; then
  echo "$tool needs glibc $newest, above the floor of $floor; the symbols of glibc above $floor:" >&2
  readelf --dyn-syms --wide "$tool" | grep -o '[A-Za-z0-9_]*@GLIBC_[0-9][0-9.]*' | sort -u |
    awk -F'@GLIBC_' -v floor="$floor" '
      BEGIN { split(floor, f, "."); fv = f[1] * 1000000 + f[2] * 1000 + f[3] }
      { split($2, v, "."); if (v[1] * 1000000 + v[2] * 1000 + v[3] > fv) print "  " $0 }' >&2
  exit 1
fi
echo "$tool needs glibc $newest or later, within the floor of $floor"
