#!/usr/bin/env bash
# The Windows verdict, on a Windows machine with Git Bash and Python (a
# windows-latest runner): what loopwire.exe records there.
#   bash scripts/windows/verdict.sh TOOL.exe REPORT.md
# First it looks for an active render endpoint. Where there is none it says
# "no audio device", names what it could not try, and exits 0. Otherwise:
# the build of Windows; a tone played by one process and heard by capture;
# the same with that process's tree left out (--exclude-tree), which must not
# hear it; and the mic's part, where there is a default input. Exits 1 when
# a thing it tried went wrong.
set -euo pipefail
tool=$1
report=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
say() { printf '%s\n' "$*" | tee -a "$report"; }
: >"$report"

build=$(cmd //c ver | tr -d '\r' | grep . || true)
say "# Windows verdict"
say "- Windows: $build"
say "- tool: $("$tool" --version)"

# Active render endpoints, from the audio service's registry (DeviceState 1).
endpoints=$(powershell -NoProfile -Command \
  "@(Get-ChildItem 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render' |
     Where-Object { (Get-ItemProperty \$_.PSPath).DeviceState -eq 1 }).Count" | tr -d '\r')
say "- active render endpoints: $endpoints"
if [ "${endpoints:-0}" -eq 0 ]; then
  say "- verdict: no audio device"
  say "- not tried: a tone heard by capture, a process tree left out, the mic's offset, the QPC stamps of real packets"
  exit 0
fi

# A 440 Hz tone as a WAV file, played by a PowerShell process of its own.
python -c '
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(b"".join(struct.pack("<hh", v, v) for v in (int(16383 * math.sin(2 * math.pi * 440 * i / 48000)) for i in range(48000 * 6))))
' "$work/tone.wav"
play() {
  powershell -NoProfile -Command "(New-Object Media.SoundPlayer '$(cygpath -w "$work/tone.wav")').PlaySync()" &
  player=$!
  sleep 1
}
# The 440 Hz level of a WAV file the tool wrote (s16le), in dBFS.
level() {
  python -c '
import math, struct, sys, wave
with wave.open(sys.argv[1]) as w:
    n, ch = w.getnframes(), w.getnchannels()
    data = struct.unpack("<%dh" % (n * ch), w.readframes(n))
left = [data[i * ch] / 32768 for i in range(n)]
re = sum(v * math.cos(2 * math.pi * 440 * i / 48000) for i, v in enumerate(left))
im = sum(v * math.sin(2 * math.pi * 440 * i / 48000) for i, v in enumerate(left))
amp = 2 * math.hypot(re, im) / max(n, 1)
print("%.1f" % (20 * math.log10(amp) if amp > 0 else -200))
' "$1"
}

failed=0
play
"$tool" capture --format s16le --duration 3 --output "$work/heard.wav" 2>"$work/heard.events" || failed=1
wait "$player" || true
heard=$(level "$work/heard.wav")
say "- a tone played by another process: 440 Hz at $heard dBFS ($(tr '\n' ' ' <"$work/heard.events"))"
python -c 'import sys; sys.exit(0 if float(sys.argv[1]) > -20 else 1)' "$heard" || failed=1

play
player_pid=$(cat "/proc/$player/winpid" 2>/dev/null || echo "$player")
"$tool" capture --format s16le --duration 3 --exclude-tree "$player_pid" --output "$work/left-out.wav" \
  2>"$work/left-out.events" || failed=1
wait "$player" || true
left_out=$(level "$work/left-out.wav")
say "- the same with its tree left out (--exclude-tree $player_pid): 440 Hz at $left_out dBFS"
python -c 'import sys; sys.exit(0 if float(sys.argv[1]) < -60 else 1)' "$left_out" || failed=1

if "$tool" capture --mic --duration 2 --output "$work/mic.wav" 2>"$work/mic.events"; then
  say "- the mic: recorded ($(tr '\n' ' ' <"$work/mic.events")); its offset needs a sound the mic hears, which a runner has not"
else
  say "- the mic: not recorded ($(tr '\n' ' ' <"$work/mic.events"))"
fi
say "- verdict: $([ "$failed" -eq 0 ] && echo "capture works here" || echo "capture failed here")"
exit "$failed"
