#!/usr/bin/env bash
# Packs one of the npm packages into DEST, checks that the tarball holds what
# it must, and prints the tarball's path:
#   scripts/npm-pack.sh loopwire DEST            the client (clients/node)
#   scripts/npm-pack.sh PLATFORM DEST TOOL       a platform package (packages/PLATFORM:
#                                                darwin, linux-x64, linux-arm64) with TOOL
#                                                as its bin/loopwire
# The tool must say the package's version (`loopwire --version`) and a real
# audio system. A tool of another architecture is asked through qemu-user
# (qemu-aarch64) when this machine cannot run it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage="usage: npm-pack.sh loopwire DEST | npm-pack.sh PLATFORM DEST TOOL"
name=${1:?$usage}
dest=${2:?$usage}
mkdir -p "$dest"
dest="$(cd "$dest" && pwd)"

if [ "$name" = loopwire ]; then
  [ $# -eq 2 ] || { echo "$usage" >&2; exit 1; }
  # prepack copies the licence in; nothing else of the package's scripts runs.
  packed=$(cd "$root/clients/node" && npm pack --json --pack-destination "$dest")
  tarball=$(node "$root/scripts/npm-package.js" packed "$packed" loopwire package.json index.js lib/tool.js LICENSE README.md)
  echo "$dest/$tarball"
  exit 0
fi

tool=${3:?$usage}
template="$root/packages/$name"
[ -f "$template/package.json" ] || { echo "no platform package $name in packages/" >&2; exit 1; }
[ -f "$tool" ] || { echo "no tool at $tool" >&2; exit 1; }
stage=$(mktemp -d "${TMPDIR:-/tmp}/loopwire-npm-pack.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp "$template/package.json" "$template/README.md" "$stage/"
cp "$root/LICENSE" "$stage/LICENSE"
mkdir "$stage/bin"
cp "$tool" "$stage/bin/loopwire"
chmod 755 "$stage/bin/loopwire"

run=()
case "$name:$(uname -m)" in
  linux-arm64:aarch64 | linux-arm64:arm64 | linux-x64:x86_64 | darwin:*) ;;
  linux-arm64:*) run=(qemu-aarch64) ;;
  *) echo "this machine cannot run the tool of $name" >&2; exit 1 ;;
esac
reply=$("${run[@]}" "$stage/bin/loopwire" --version)
node "$root/scripts/npm-package.js" tool "$stage" "$reply"

packed=$(cd "$stage" && npm pack --json --pack-destination "$dest")
tarball=$(node "$root/scripts/npm-package.js" packed "$packed" "@loopwire/$name" package.json bin/loopwire LICENSE README.md)
echo "$dest/$tarball"
