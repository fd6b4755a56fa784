#!/usr/bin/env bash
# The whole create/restore cycle against this Mac's real audio system,
# confirmed through the HAL independently of loopwire (hal-probe.cpp), with
# two measurements printed on the way: the aggregate's output stream
# configuration, and whether a tone played to the default output reaches
# BlackHole's input. It switches the default output and back, so it runs only
# when asked with --yes. Needs BlackHole 2ch and the Xcode Command Line Tools.
#
# usage: scripts/real-audio/cycle.sh --yes TOOL
set -euo pipefail
if [ "${1:-}" != --yes ] || [ $# -ne 2 ]; then
  echo "usage: $0 --yes TOOL   (this changes the default output of this Mac, then puts it back)" >&2
  exit 2
fi
tool=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
probe=$work/hal-probe
clang++ -std=c++17 -O2 -Wall -Wextra "$here/hal-probe.cpp" -framework CoreAudio -framework CoreFoundation -o "$probe"

fail() { echo "FAILED: $*" >&2; exit 1; }
member() { python3 -c 'import json, sys; print(json.dumps(json.loads(sys.argv[1])[sys.argv[2]]))' "$1" "$2"; }
# What system_profiler says about the devices: each name, and which is the default output.
profile() {
  system_profiler SPAudioDataType -json | python3 -c '
import json, sys
items = json.load(sys.stdin)["SPAudioDataType"][0].get("_items", [])
for item in items:
    default = item.get("coreaudio_default_audio_output_device") == "spaudio_yes"
    print("  system_profiler: %s%s" % (item.get("_name"), " (default output)" if default else ""))
'
}

echo "== before"
"$probe" devices
original_uid=$("$probe" default-output)
echo "default output: $original_uid"
profile

echo "== create"
reply=$("$tool" create)
echo "$reply"
device=$(member "$reply" deviceID)
original=$(member "$reply" originalOutputID)
[ "$(member "$reply" outputSet)" = true ] || fail "create did not make the aggregate the default output"
"$probe" devices | tee "$work/devices"
grep -q "^{\"id\":$device,\"uid\":\"com.ovra.audio\",\"name\":\"Ovra Audio\"," "$work/devices" ||
  fail "the HAL lists no device $device \"Ovra Audio\" with UID com.ovra.audio"
[ "$("$probe" default-output)" = com.ovra.audio ] || fail "the default output is not the aggregate"
echo "confirmed: \"Ovra Audio\" ($device) exists and is the default output"
profile

echo "== measured, not asserted"
"$probe" streams com.ovra.audio
python3 - "$work/tone.wav" <<'PY'
import math, struct, sys, wave
rate = 48000
with wave.open(sys.argv[1], "wb") as tone:
    tone.setnchannels(2)
    tone.setsampwidth(2)
    tone.setframerate(rate)
    frames = b"".join(struct.pack("<hh", s, s) for s in
                      (int(16000 * math.sin(2 * math.pi * 440 * i / rate)) for i in range(rate * 2)))
    tone.writeframes(frames)
PY
"$probe" peak BlackHole2ch_UID 4 >"$work/peak" &
recorder=$!
sleep 1
afplay "$work/tone.wav" || echo "afplay failed with status $?"
wait "$recorder" || echo "the recorder failed with status $?"
echo "BlackHole 2ch input while a tone played to the aggregate (peak 0 means nothing arrived):"
cat "$work/peak" || true

echo "== restore"
restored=$("$tool" restore "$original" "$device")
echo "$restored"
[ "$restored" = '{"success":true}' ] || fail "restore did not succeed"
[ "$("$probe" default-output)" = "$original_uid" ] || fail "the default output is not $original_uid again"
for _ in 1 2 3 4 5 6 7 8 9 10; do
  "$probe" devices | grep -q '"uid":"com.ovra.audio' || break
  sleep 1
done
"$probe" devices | tee "$work/devices"
! grep -q '"uid":"com.ovra.audio' "$work/devices" || fail "the aggregate is still there 10 s after restore"
echo "confirmed: the default output is $original_uid again and the aggregate is gone"
profile
