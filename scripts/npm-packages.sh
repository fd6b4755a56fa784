#!/usr/bin/env bash
# The npm packages made and tried on Linux as a user gets them: the packaged
# tool built for each architecture this machine can build (presets
# linux-package, and linux-package-arm64 where Debian's aarch64 toolchain
# and the arm64 libraries are installed), its glibc floor checked, the
# client and each platform package packed, the tarballs installed into new
# projects with `npm install --offline`, an empty cache and no LOOPWIRE_*
# variable, and capture() run from there, and from a copy laid out as an
# Electron app's resources, against private PulseAudio and PipeWire servers
# (clients/node/test/installed.test.js).
#   scripts/npm-packages.sh [--install-deps]
# --install-deps first installs the arm64 cross build's packages from
# Debian (the arm64 architecture added to dpkg, as root or through sudo):
# g++-aarch64-linux-gnu, libspeexdsp-dev:arm64, libpulse-dev:arm64,
# libpipewire-0.3-dev:arm64 and qemu-user. The audio servers and the rest
# come from .ci/run's list.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# Nothing of the caller's loopwire settings reaches the installs or the runs.
while IFS= read -r variable; do unset "$variable"; done < <(compgen -e | grep '^LOOPWIRE_' || true)

if [ "$(uname -s)" != Linux ]; then
  echo "npm-packages.sh builds and tries the Linux packages: run it on Linux" >&2
  exit 2
fi
case $(uname -m) in
  x86_64) host=linux-x64 ;;
  aarch64) host=linux-arm64 ;;
  *) echo "no platform package for $(uname -m)" >&2; exit 2 ;;
esac
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

if [ "${1:-}" = --install-deps ] && [ "$host" = linux-x64 ] && command -v dpkg >/dev/null; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" dpkg --add-architecture arm64
    # install-deps.sh updates the package lists before it installs.
  fi
  bash scripts/install-deps.sh g++-aarch64-linux-gnu libspeexdsp-dev:arm64 libpulse-dev:arm64 libpipewire-0.3-dev:arm64 qemu-user
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/loopwire-npm.XXXXXX")
trap 'rm -rf "$work"' EXIT
tarballs="$work/tarballs"

# The packaged tool for `platform` from `preset`, built in `folder` (the
# preset's binaryDir), checked and packed.
pack_platform() {
  local platform=$1 preset=$2 folder=$3
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  bash scripts/glibc-floor.sh "$folder/loopwire" >&2
  bash scripts/npm-pack.sh "$platform" "$tarballs" "$folder/loopwire"
}

echo "-- packing"
client=$(bash scripts/npm-pack.sh loopwire "$tarballs")
native=$(pack_platform "$host" linux-package build-package)
arm64=
if [ "$host" = linux-x64 ] && command -v aarch64-linux-gnu-g++ >/dev/null &&
  [ -f /usr/lib/aarch64-linux-gnu/libspeexdsp.a ] && [ -f /usr/lib/aarch64-linux-gnu/pkgconfig/libpulse.pc ] &&
  [ -f /usr/lib/aarch64-linux-gnu/pkgconfig/libpipewire-0.3.pc ]; then
  arm64=$(pack_platform linux-arm64 linux-package-arm64 build-package-arm64)
else
  echo "no arm64 cross build here: g++-aarch64-linux-gnu, libspeexdsp-dev:arm64, libpulse-dev:arm64 and" \
    "libpipewire-0.3-dev:arm64 are needed"
fi
ls -l "$tarballs"

# A new project in `folder` with the tarballs installed offline from an
# empty cache, and what else npm is told.
install_into() {
  local folder=$1
  shift
  mkdir -p "$folder"
  (cd "$folder" && npm init --yes >/dev/null &&
    npm install --offline --cache "$work/cache-$(basename "$folder")" --no-audit --no-fund "$@")
}

echo "-- installing into a new project, offline"
install_into "$work/project" "$client" "$native"
modules="$work/project/node_modules"
# The platform package of this machine came; the others, optional and not
# to be had offline (@loopwire/darwin on Linux), failed no install.
[ -x "$modules/@loopwire/$host/bin/loopwire" ] || { echo "no @loopwire/$host in the project" >&2; exit 1; }
for other in darwin linux-x64 linux-arm64; do
  if [ "$other" != "$host" ] && [ -e "$modules/@loopwire/$other" ]; then
    echo "@loopwire/$other was installed on $host" >&2
    exit 1
  fi
done

echo "-- the same laid out as a packaged Electron app's resources"
# asar lists every file in app.asar and keeps the unpacked ones
# (asarUnpack: node_modules/@loopwire/**) in app.asar.unpacked: here the
# archive's side has the platform package's manifest and no tool.
resources="$work/electron/resources"
mkdir -p "$resources/app.asar" "$resources/app.asar.unpacked/node_modules"
cp -R "$work/project/node_modules" "$resources/app.asar/node_modules"
cp "$work/project/package.json" "$resources/app.asar/package.json"
cp -R "$modules/@loopwire" "$resources/app.asar.unpacked/node_modules/@loopwire"
rm -rf "$resources/app.asar/node_modules/@loopwire/$host/bin"

arm64_project=
if [ -n "$arm64" ]; then
  echo "-- a new project for linux arm64 (npm --cpu=arm64), the Linux packages optional, offline"
  # As loopwire's own optionalDependencies are: npm takes the one whose cpu fits.
  arm64_project="$work/project-arm64"
  node scripts/npm-package.js project "$arm64_project" "$client" "@loopwire/linux-x64=$native" "@loopwire/linux-arm64=$arm64"
  (cd "$arm64_project" && npm install --offline --cpu=arm64 --cache "$work/cache-arm64" --no-audit --no-fund)
  [ -x "$arm64_project/node_modules/@loopwire/linux-arm64/bin/loopwire" ] || { echo "no @loopwire/linux-arm64 in the arm64 project" >&2; exit 1; }
  [ ! -e "$arm64_project/node_modules/@loopwire/linux-x64" ] || { echo "@loopwire/linux-x64 was installed for arm64" >&2; exit 1; }
fi

echo "-- capture from the installed packages, against PulseAudio and PipeWire"
(cd clients/node && NPM_PROJECT="$work/project" NPM_ELECTRON_RESOURCES="$resources" NPM_PROJECT_ARM64="$arm64_project" \
  node --test test/installed.test.js)
