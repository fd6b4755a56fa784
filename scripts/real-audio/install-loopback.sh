#!/usr/bin/env bash
# Builds BlackHole from its source and installs it as a loopback device, then
# restarts coreaudiod and waits for the device. Two uses:
#   - a second loopback under another name, to play the part of the speakers
#     in the verdict (with the real output a loopback too, the tone can be
#     heard on both sub-devices of the aggregate); it is made the default
#     output;
#   - BlackHole 2ch itself, under its own name (device "BlackHole 2ch", UID
#     BlackHole2ch_UID), where the cask cannot be installed.
# Signed ad hoc: a fresh plug-in factory UUID in the built Info.plist,
# codesign --force --deep --sign -, then a strict check of the signature.
# (BlackHole's own installer signs with its maker's identity and has it
# notarised; a build machine has neither, and a loopback that only this
# machine loads needs neither.) Built for macOS 12 and later: BlackHole's
# project asks for 10.10, which current Xcode refuses. Needs Xcode, CMake
# and sudo.
#
# usage: scripts/real-audio/install-loopback.sh SOURCE NAME
#        scripts/real-audio/install-loopback.sh SOURCE --blackhole
#   SOURCE  a checkout of BlackHole's source (the verdict's CI uses tag v0.7.1,
#           commit e2b22aaaba4e507a097131704bf96dabc004d9cf)
#   NAME    the speakers' driver name, without "BlackHole": the device is then
#           "NAME 2ch", UID "NAME2ch_UID"
set -euo pipefail
if [ $# -ne 2 ] || [ "$(uname -s)" != Darwin ]; then
  echo "usage: $0 SOURCE NAME | SOURCE --blackhole   (macOS only)" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
channels=2
# The factory UUID in BlackHole's Info.plist; each build gets its own, or
# two drivers built from one source would be one plug-in to coreaudiod.
factory_uuid=e395c745-4eea-4d94-bb92-46224221047c
if [ "$2" = --blackhole ]; then
  role=blackhole
  name=BlackHole
  bundle_id=audio.existential.BlackHole${channels}ch
  defines="kNumber_Of_Channels=$channels kPlugIn_BundleID=\\\"$bundle_id\\\""
else
  role=speakers
  name=$2
  case $name in *BlackHole*) echo "$0: the name must not contain BlackHole, or check would take it for BlackHole" >&2; exit 2 ;; esac
  bundle_id=org.loopwire.verdict.$name
  # BlackHole's documented build-time settings: the driver's name, its
  # bundle id and its channel count.
  defines="kNumber_Of_Channels=$channels kPlugIn_BundleID=\\\"$bundle_id\\\" kDriver_Name=\\\"$name\\\""
fi
uid=${name}${channels}ch_UID
driver=/Library/Audio/Plug-Ins/HAL/$name${channels}ch.driver

echo "== building $name ${channels}ch ($uid) from $source_dir"
# The project asks for automatic signing with its maker's team, which a
# build machine does not have: manual signing, no team, ad hoc.
(cd "$source_dir" && xcodebuild -project BlackHole.xcodeproj -configuration Release -target BlackHole \
  CONFIGURATION_BUILD_DIR=build PRODUCT_BUNDLE_IDENTIFIER="$bundle_id" \
  CODE_SIGN_IDENTITY=- CODE_SIGN_STYLE=Manual DEVELOPMENT_TEAM= MACOSX_DEPLOYMENT_TARGET=12.0 \
  GCC_PREPROCESSOR_DEFINITIONS="\$GCC_PREPROCESSOR_DEFINITIONS $defines")
built=$source_dir/build/BlackHole.driver
plist=$built/Contents/Info.plist
grep -q "$factory_uuid" "$plist" || { echo "$0: $plist holds no factory UUID $factory_uuid" >&2; exit 1; }
fresh=$(uuidgen)
sed "s/$factory_uuid/$fresh/g" "$plist" >"$plist.new" && mv "$plist.new" "$plist" || exit 1
echo "factory UUID $fresh"
codesign --force --deep --sign - "$built"
codesign --verify --deep --strict --verbose=2 "$built"

# A fresh system may not have the plug-in folder yet; BlackHole's installer
# makes it as the system would: root:wheel, 755.
sudo mkdir -p /Library/Audio/Plug-Ins/HAL
sudo chown root:wheel /Library/Audio/Plug-Ins/HAL
sudo chmod 755 /Library/Audio/Plug-Ins/HAL
sudo rm -rf "$driver"
sudo cp -R "$built" "$driver"
sudo chown -R root:wheel "$driver"
sudo chmod -R go-w "$driver"

echo "== restarting coreaudiod to load it"
sudo killall coreaudiod

(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target hal-probe >/dev/null)
probe=$root/build-release/hal-probe
for _ in $(seq 1 60); do
  # Both loopbacks, when both are installed: this one and BlackHole 2ch.
  if [ -n "$("$probe" uids-with-prefix "$uid" 2>/dev/null)" ] &&
    { [ ! -d /Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver ] ||
      [ -n "$("$probe" uids-with-prefix BlackHole2ch_UID 2>/dev/null)" ]; }; then
    "$probe" devices
    if [ "$role" = speakers ]; then
      "$probe" set-default-output "$uid"
      echo "$name ${channels}ch ($uid) is the default output"
    else
      echo "$name ${channels}ch ($uid) is installed"
    fi
    exit 0
  fi
  sleep 2
done
echo "$0: $uid did not come up within two minutes" >&2
"$probe" devices >&2 || true
exit 1
