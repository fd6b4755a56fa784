#!/usr/bin/env bash
# Builds BlackHole from its source under another name and installs it as a
# second loopback device, to play the part of the speakers in the verdict:
# with the real output a loopback too, the tone can be heard on both
# sub-devices of the aggregate. Then restarts coreaudiod, waits for the
# device, and makes it the default output. Needs Xcode, CMake and sudo.
#
# usage: scripts/real-audio/install-loopback.sh SOURCE NAME
#   SOURCE  a checkout of BlackHole's source (the verdict's CI uses tag v0.7.1,
#           commit e2b22aaaba4e507a097131704bf96dabc004d9cf)
#   NAME    the driver's name, without "BlackHole": the device is then
#           "NAME 2ch", UID "NAME2ch_UID"
set -euo pipefail
if [ $# -ne 2 ] || [ "$(uname -s)" != Darwin ]; then
  echo "usage: $0 SOURCE NAME   (macOS only)" >&2
  exit 2
fi
source_dir=$(cd "$1" && pwd)
name=$2
case $name in *BlackHole*) echo "$0: the name must not contain BlackHole, or check would take it for BlackHole" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/../.." && pwd)
channels=2
bundle_id=org.loopwire.verdict.$name
uid=${name}${channels}ch_UID

echo "== building $name ${channels}ch from $source_dir"
# BlackHole's documented build-time settings: the driver's name, its bundle
# id and its channel count; signed ad hoc to run on this machine.
(cd "$source_dir" && xcodebuild -project BlackHole.xcodeproj -configuration Release -target BlackHole \
  CONFIGURATION_BUILD_DIR=build PRODUCT_BUNDLE_IDENTIFIER="$bundle_id" CODE_SIGN_IDENTITY=- \
  GCC_PREPROCESSOR_DEFINITIONS="\$GCC_PREPROCESSOR_DEFINITIONS kNumber_Of_Channels=$channels kPlugIn_BundleID=\\\"$bundle_id\\\" kDriver_Name=\\\"$name\\\"")
driver=/Library/Audio/Plug-Ins/HAL/$name${channels}ch.driver
sudo rm -rf "$driver"
sudo cp -R "$source_dir/build/BlackHole.driver" "$driver"

echo "== restarting coreaudiod to load it"
sudo killall coreaudiod

(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target hal-probe >/dev/null)
probe=$root/build-release/hal-probe
for _ in $(seq 1 60); do
  listed=$("$probe" devices 2>/dev/null || true)
  # Both loopbacks: this one, and BlackHole 2ch when it is installed.
  if grep -q "\"uid\":\"$uid\"" <<<"$listed" &&
    { [ ! -d /Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver ] || grep -q '"uid":"BlackHole2ch_UID"' <<<"$listed"; }; then
    "$probe" devices
    "$probe" set-default-output "$uid"
    echo "$name ${channels}ch ($uid) is the default output"
    exit 0
  fi
  sleep 2
done
echo "$0: $uid did not come up within two minutes" >&2
"$probe" devices >&2 || true
exit 1
