#!/usr/bin/env bash
# The Windows build, made and tried here: speexdsp for Windows from Debian's
# source (scripts/windows-speexdsp.sh), the windows-cross preset (mingw-w64,
# warnings as errors), its unit tests under Wine, and then, under Wine
# against a private PulseAudio with a null sink whose monitor is the default
# source while a tone plays into it:
#   - loopwire.exe --version answers;
#   - the WASAPI mic, driven alone (wasapi_mic_test.exe), records the tone
#     from the default capture endpoint;
#   - loopwire.exe capture, whose loopback Wine refuses (the default output's
#     and process loopback), gives one JSON error line and exits 1, within
#     its bound; --exclude-pid is a usage error that says Windows cannot.
# Wine runs headless, in a prefix of its own. Needs mingw-w64 (posix), Wine,
# PulseAudio and dpkg-dev; .ci/run installs them.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
work=$(mktemp -d)
server=""
player=""
cleanup() {
  [ -z "$player" ] || kill "$player" 2>/dev/null || true
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  WINEPREFIX="$work/wine" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bash scripts/windows-speexdsp.sh build-windows-deps
cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross -j "$jobs"
tool=build-windows/loopwire.exe
x86_64-w64-mingw32-objdump -p "$tool" | awk '/DLL Name/ { print "loopwire.exe loads " $3 }'

# Wine, headless, with nothing of the user's; its own chatter goes to a log.
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=""
export XDG_RUNTIME_DIR="$work/run" PULSE_RUNTIME_PATH="$work/run" PULSE_SERVER="unix:$work/run/native" HOME="$work"
mkdir -m 700 "$XDG_RUNTIME_DIR"
wineboot -i >"$work/wineboot.log" 2>&1
wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >>"$work/wineboot.log" 2>&1
wine cmd /c ver 2>/dev/null | tr -d '\r' | grep . | sed 's/^/Wine reports /'

echo "== the unit tests under Wine (ctest --preset windows-cross)"
ctest --preset windows-cross -j "$jobs"

echo "== under Wine against a private PulseAudio"
cat >"$work/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/run/native
load-module module-null-sink sink_name=speakers rate=48000 channels=2
set-default-sink speakers
set-default-source speakers.monitor
EOF
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --file="$work/server.pa" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { cat "$work/server.log" >&2; echo "PulseAudio did not start" >&2; exit 1; }

version=$(timeout 60 wine "$tool" --version 2>>"$work/wine.log")
echo "loopwire.exe --version: $version"
case $version in
  '{"version":'*'"audio":"wasapi"}') ;;
  *) echo "loopwire.exe --version gave no version" >&2; exit 1 ;;
esac

# A 440 Hz tone at half scale into the sink, for as long as the test runs.
tone=440
python3 -c '
import math, struct, sys
rate, hz = 48000, float(sys.argv[1])
second = b"".join(struct.pack("<hh", v, v) for v in (int(16383 * math.sin(2 * math.pi * hz * i / rate)) for i in range(rate)))
while True:
    sys.stdout.buffer.write(second)
' "$tone" 2>/dev/null | pacat --device=speakers --format=s16le --rate=48000 --channels=2 --latency-msec=20 &
player=$!
sleep 0.5
echo "-- the WASAPI mic records a $tone Hz tone from the default capture endpoint"
LOOPWIRE_TONE_HZ=$tone timeout 120 wine build-windows/tests/wasapi_mic_test.exe 2>>"$work/wine.log"
kill "$player" 2>/dev/null || true
player=""

# What capture says where Wine refuses loopback: Wine 8 reports at most
# Windows 10 build 18362, before process loopback, so that capture alone
# takes the default output's loopback (refused at GetService), and the pid
# options take process loopback (refused at GetActivateResult).
refused() {
  local out status lines
  set +e
  out=$(timeout 60 wine "$tool" capture "$@" </dev/null 2>>"$work/wine.log")
  status=$?
  set -e
  lines=$(printf '%s\n' "$out" | grep -c .)
  echo "loopwire.exe capture $*: exit $status: $out"
  if [ "$status" -ne 1 ] || [ "$lines" -ne 1 ] || ! printf '%s\n' "$out" | grep -q '^{"error":"[^"]*"}$'; then
    echo "capture $* must give one JSON error line and exit 1" >&2
    exit 1
  fi
}
echo "-- loopwire.exe capture, whose loopback Wine refuses"
refused
refused --exclude-tree 1
refused --include-pid 1
usage=$(timeout 60 wine "$tool" capture --exclude-pid 1 2>>"$work/wine.log" || true)
echo "loopwire.exe capture --exclude-pid 1: $usage"
case $usage in
  *'"detail":"--exclude-pid: Windows cannot'*) ;;
  *) echo "--exclude-pid must be a usage error that says Windows cannot" >&2; exit 1 ;;
esac
echo "the Windows build: built, its unit tests passed under Wine, the mic recorded the tone, capture's refusals are clear"
