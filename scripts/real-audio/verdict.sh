#!/usr/bin/env bash
# The real-audio verdict: what this Mac's audio system really does with the
# tool's route, in one command on a Mac with BlackHole 2ch:
#
#   bash scripts/real-audio/verdict.sh [--tool PATH] [--report FILE] [--restart-audio]
#
#   --tool PATH      the loopwire to judge (default: built here with the release preset)
#   --report FILE    where the JSON report goes (default: verdict-<macOS version>-<arch>.json);
#                    a Markdown summary goes beside it (FILE with .md), and in GitHub Actions
#                    also to the job's step summary
#   --restart-audio  also restart coreaudiod (needs sudo) and report which device ids changed
#
# This script measures, through the HAL probe (hal-probe.cpp, which shares no
# code with the tool), and keeps each measurement as the probe or the tool
# printed it, one file each, in a folder; verdict-report.cpp then judges them
# and writes the report. It measures
#   0. two controls: the tone played straight to BlackHole must be heard
#      (recording needs the microphone permission), and nothing may be heard
#      while nothing plays;
#   1. the tool's route: check, create, the default output (read until it
#      is the aggregate: a change of it is asynchronous), the aggregate's
#      layout, sub-devices and streams, a tone played to the default output
#      (afplay) and what the input of the BlackHole device that create named
#      and, where the real output is a loopback too (a virtual device with
#      input channels; a headset's microphone is no loopback), its input
#      heard; then the tone played by the probe into each output channel of
#      the aggregate in turn (the channel map); restore, and that everything
#      is back;
#   2. the same through aggregates of the same two sub-devices made outside
#      the tool, with "stacked" 0 and 1 (UIDs org.loopwire.verdict.*);
#   3. a route without any driver (macOS 14.2 and later): a process tap of
#      what every program plays, with the tone played by afplay, heard (a) in
#      the tap's own process, (b) by a second process through a public
#      aggregate that holds the tap, while the tap's creator is alive, and
#      (c) after its creator has ended: whether the aggregate and the tap are
#      still listed, and whether a second process still hears the tone;
#      (d) a tap's description ('tdsc') read back and set with a new process
#      list, as the tool does, and what each read leaves held (who owns it);
#      (e) how long a new tap-only aggregate takes, from its create's return,
#      to be alive with an input stream, five rounds;
#   4. HAL timings, five rounds: create until listed and alive, set default
#      until it reads back, destroy until the UID no longer translates;
#   5. with --restart-audio, the device ids before and after a restart of
#      coreaudiod.
# Every recording waits until the probe says it is really recording (at
# most 30 s) before anything plays. BlackHole's input mute and volume are
# read first: a muted BlackHole hears nothing, whatever plays. The default output and the system output
# are put back, and every device and tap of the tool's and the verdict's
# removed, on every way out (a trap), and that is confirmed. Exit status: 0 when the tool
# kept its promise, 1 when it did not (or the setup could not be put back),
# 2 when the verdict cannot run here or cannot judge what it heard.
#
# VERDICT_TIME_SCALE (default 1) scales every recording, tone and wait of the
# verdict's own; its tests run it at a fraction, in the same order of events.
set -uo pipefail

fail_to_start() {
  echo "verdict: $*" >&2
  exit 2
}

[ "$(uname -s)" = Darwin ] || fail_to_start "this measures a Mac's real audio system; run it on macOS, not $(uname -s)"

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tool=
report=
restart_audio=no
while [ $# -gt 0 ]; do
  case $1 in
    --tool) [ $# -ge 2 ] || fail_to_start "--tool needs a path"; tool=$2; shift 2 ;;
    --report) [ $# -ge 2 ] || fail_to_start "--report needs a file"; report=$2; shift 2 ;;
    --restart-audio) restart_audio=yes; shift ;;
    *) fail_to_start "usage: $0 [--tool PATH] [--report FILE] [--restart-audio]" ;;
  esac
done

macos=$(sw_vers -productVersion)
arch=$(uname -m)
[ -n "$report" ] || report=verdict-$macos-$arch.json
summary_file=${report%.json}.md
blackhole=BlackHole2ch_UID
aggregate=com.ovra.audio
prefix=org.loopwire.verdict.

# The probe, the judge, and the tool unless one is given, from the release
# preset; the judge reads JSON with nlohmann-json.
command -v cmake >/dev/null 2>&1 || fail_to_start "needs CMake (brew install cmake) and the Xcode Command Line Tools"
targets=(hal-probe verdict-report)
[ -n "$tool" ] || targets+=(loopwire)
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target "${targets[@]}" >/dev/null) ||
  fail_to_start "the build failed: run 'cmake --preset release && cmake --build --preset release --target ${targets[*]}' (it needs brew install nlohmann-json) to see why"
probe=$root/build-release/hal-probe
judge=$root/build-release/verdict-report
[ -n "$tool" ] || tool=$root/build-release/loopwire
[ -x "$tool" ] || fail_to_start "$tool is not a program"

scale=${VERDICT_TIME_SCALE:-1}
# SECONDS scaled by VERDICT_TIME_SCALE.
scaled() { awk -v s="$1" -v k="$scale" 'BEGIN { printf "%g\n", s * k }'; }
tick=$(scaled 0.1)  # the step of every poll of the verdict's own

# Milliseconds of wall time: perl's clock where there is perl, else whole seconds.
now_ms() { perl -MTime::HiRes=time -e 'printf "%d\n", time() * 1000' 2>/dev/null || echo $(($(date +%s) * 1000)); }

# --- what is there before, and what must come back -----------------------
start_output=$("$probe" default-output) || fail_to_start "the HAL reports no default output"
start_system=$("$probe" default-system-output) || fail_to_start "the HAL reports no default system output"
[ -n "$("$probe" uids-with-prefix "$blackhole")" ] ||
  fail_to_start "no BlackHole 2ch device: install it (brew install --cask blackhole-2ch) and restart coreaudiod"
[ -z "$("$probe" uids-with-prefix "$aggregate")" ] ||
  fail_to_start "an aggregate $aggregate exists already (an app routing through loopwire?): quit it, or run loopwire restore"
for stale in $("$probe" uids-with-prefix "$prefix"); do "$probe" aggregate-destroy "$stale" >/dev/null; done  # an earlier verdict's

work=$(mktemp -d)
m=$work/measurements
mkdir -p "$m"
echo "$macos" >"$m/macos"
echo "$arch" >"$m/arch"
echo "$tool" >"$m/tool"
echo "$start_output" >"$m/start-output"
echo "$start_system" >"$m/start-system"
"$probe" devices >"$m/devices.jsonl"
"$probe" input-controls "$blackhole" >"$m/blackhole-controls.json"

tool_original=
tool_device=
tap_creator=
capture_pid=
start_input=  # the default input before the mic's question made it another, if it did
taps_made=$work/taps-made  # the UUID of every tap this run made, a line each
: >"$taps_made"
cleaned=no
cleanup() {
  [ "$cleaned" = no ] || return 0
  cleaned=yes
  if [ -n "$tool_device" ]; then "$tool" restore "$tool_original" "$tool_device" >/dev/null 2>&1; fi
  if [ -n "$tap_creator" ]; then
    kill "$tap_creator" 2>/dev/null
    wait "$tap_creator" 2>/dev/null
  fi
  if [ -n "$capture_pid" ]; then
    kill "$capture_pid" 2>/dev/null
    wait "$capture_pid" 2>/dev/null
  fi
  # None was there at the start: any left now is this run's.
  for uid in $("$probe" uids-with-prefix "$aggregate") $("$probe" uids-with-prefix "$prefix"); do
    "$probe" aggregate-destroy "$uid" >/dev/null 2>&1
  done
  [ "$("$probe" default-output 2>/dev/null)" = "$start_output" ] || "$probe" set-default-output "$start_output" >/dev/null
  if [ -n "$start_input" ]; then "$probe" set-default-input "$start_input" >/dev/null 2>&1; fi
  [ "$("$probe" default-system-output 2>/dev/null)" = "$start_system" ] ||
    "$probe" set-default-system-output "$start_system" >/dev/null
  local problems=()
  [ "$("$probe" default-output 2>/dev/null)" = "$start_output" ] || problems+=("the default output is not $start_output")
  [ "$("$probe" default-system-output 2>/dev/null)" = "$start_system" ] ||
    problems+=("the system output is not $start_system")
  "$probe" wait-gone "$aggregate" 10 >/dev/null || problems+=("$aggregate is still there")
  for uid in $("$probe" uids-with-prefix "$prefix"); do problems+=("$uid is still there"); done
  local uuid
  while IFS= read -r uuid; do
    [ -n "$uuid" ] || continue
    if "$probe" taps 2>/dev/null | grep -qF "\"$uuid\""; then "$probe" tap-destroy "$uuid" >/dev/null 2>&1; fi
    if "$probe" taps 2>/dev/null | grep -qF "\"$uuid\""; then problems+=("the tap $uuid is still there"); fi
  done <"$taps_made"
  printf '%s\n' ${problems[@]+"${problems[@]}"} >"$m/putback"
  if [ ${#problems[@]} -eq 0 ]; then
    echo "put back: default output $start_output, system output $start_system, no aggregate of the tool's or the verdict's"
  else
    printf 'NOT PUT BACK: %s\n' "${problems[@]}" >&2
  fi
}
trap 'cleanup; rm -rf "$work"; exit 130' INT
trap 'cleanup; rm -rf "$work"; exit 143' TERM
trap 'cleanup; rm -rf "$work"' EXIT

"$probe" tone "$work/tone.wav" || fail_to_start "cannot write the test tone"
"$probe" click "$work/click.wav" || fail_to_start "cannot write the test clicks"

# Records each NAME=UID for SECONDS into OUT.NAME.json while the command in
# the array `player` plays (its output goes to OUT.played.json): starts one
# probe a device, waits until each says it is recording (at most 30 s: a
# recording that never starts, say while a microphone permission prompt is
# pending, is stopped and left out), then plays, then waits for the
# recordings to end.
player=()
record_while() {
  local out=$1 seconds=$2 pair name uid
  shift 2
  local recorders=() names=()
  for pair in "$@"; do
    name=${pair%%=*}
    uid=${pair#*=}
    rm -f "$out.$name.ready"
    if [ "$uid" = @own-tap ]; then  # a process tap, recorded by the process that made it
      "$probe" tap-peak "$(scaled "$seconds")" "$out.$name.ready" >"$out.$name.json" 2>"$out.$name.err" &
    else
      "$probe" peak "$uid" "$(scaled "$seconds")" "$out.$name.ready" >"$out.$name.json" 2>"$out.$name.err" &
    fi
    recorders+=("$!")
    names+=("$name")
  done
  # Waits while a recorder has neither said it is recording nor ended (one
  # whose IOProc never ran ends by itself, saying so).
  local waited=0 i pending
  while :; do
    pending=()
    for i in "${!names[@]}"; do
      if [ ! -f "$out.${names[$i]}.ready" ] && kill -0 "${recorders[$i]}" 2>/dev/null; then
        pending+=("${recorders[$i]}")
      fi
    done
    if [ ${#pending[@]} -eq 0 ] || [ "$waited" -ge 300 ]; then break; fi
    sleep "$tick"
    waited=$((waited + 1))
  done
  if [ ${#pending[@]} -gt 0 ]; then
    echo "a recording did not start within 30 s: it is left out (${names[*]})" >&2
    kill "${pending[@]}" 2>/dev/null
  fi
  "${player[@]}" >"$out.played.json" || echo "${player[*]} failed with status $?" >&2
  wait "${recorders[@]}"
  for name in "${names[@]}"; do rm -f "$out.$name.ready"; done
}

# The tone through the aggregate UID (the default output by now), recorded
# on the BlackHole device BH and, when the real output REAL is a loopback too
# (virtual, with input channels), on it; then the tone into each of the
# aggregate's output channels in turn.
measure_aggregate() {
  local folder=$1 uid=$2 real=$3 bh=$4 channels k=1
  local devices=("blackhole=$bh")
  echo "$bh" >"$folder/blackhole-uid"
  "$probe" layout "$uid" >"$folder/layout.json"
  "$probe" subdevices "$uid" >"$folder/subdevices.json"
  "$probe" streams "$uid" >"$folder/streams.json"
  "$probe" transport "$real" >"$folder/real-transport" 2>/dev/null
  if [ "$(cat "$folder/real-transport")" = virt ] && "$probe" has-input "$real" 2>/dev/null; then
    echo true >"$folder/real-is-loopback"
    devices+=("real=$real")
  else
    echo false >"$folder/real-is-loopback"
  fi
  player=(afplay "$work/tone.wav")
  record_while "$folder/tone" 4 "${devices[@]}"
  channels=$("$probe" output-channels "$uid" 2>/dev/null || echo 0)
  while [ "$k" -le "$channels" ]; do
    player=("$probe" play-channel "$uid" "$k" "$(scaled 2)")
    record_while "$folder/channel.$k" 3 "${devices[@]}"
    k=$((k + 1))
  done
}

# --- 0. the controls --------------------------------------------------------
echo "== control: nothing played, then the tone straight to BlackHole"
player=(true)
record_while "$m/quiet" 2 "blackhole=$blackhole"
"$probe" set-default-output "$blackhole" >/dev/null
player=(afplay "$work/tone.wav")
record_while "$m/control" 4 "blackhole=$blackhole"
"$probe" set-default-output "$start_output" >/dev/null

# --- 1. the tool's route ---------------------------------------------------
echo "== the tool's route ($tool)"
started=$(now_ms)
"$tool" check >"$m/check.json"
echo $(($(now_ms) - started)) >"$m/check.ms"
echo "check: $(cat "$m/check.json")"

route=$m/route
mkdir -p "$route"
started=$(now_ms)
"$tool" create >"$route/create.json"
echo $? >"$route/create.status"
echo $(($(now_ms) - started)) >"$route/create.ms"
echo "create (exit $(cat "$route/create.status")): $(cat "$route/create.json")"
real_uid=$start_output
route_blackhole=$blackhole
if [ "$(cat "$route/create.status")" -eq 0 ]; then
  tool_device=$("$judge" field "$route/create.json" deviceID)
  tool_original=$("$judge" field "$route/create.json" originalOutputID)
  # The BlackHole the tool took: with BlackHole 2ch and 16ch both there, it
  # may be the other one.
  route_blackhole=$("$judge" field "$route/create.json" blackholeUID || echo "$blackhole")
  # The real output is the aggregate's first sub-device: originalOutputID
  # names what restore gives back, which is the default output before create
  # (a BlackHole or the user's Multi-Output Device, say).
  "$probe" subdevices "$aggregate" >"$route/subdevices.json" 2>/dev/null
  real_uid=$("$judge" field "$route/subdevices.json" /subdevices/0 || echo "$start_output")
  # A change of the default output is asynchronous: read until it is the
  # aggregate, for at most 5 s.
  for _ in $(seq 1 50); do
    [ "$("$probe" default-output)" = "$aggregate" ] && break
    sleep "$tick"
  done
  "$probe" default-output >"$route/default-after"
  measure_aggregate "$route" "$aggregate" "$real_uid" "$route_blackhole"

  started=$(now_ms)
  "$tool" restore "$tool_original" "$tool_device" >"$route/restore.json"
  echo $(($(now_ms) - started)) >"$route/restore.ms"
  echo "restore: $(cat "$route/restore.json")"
  back=false
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    if [ "$("$probe" default-output)" = "$start_output" ]; then back=true; break; fi
    sleep "$(scaled 0.5)"
  done
  echo "$back" >"$route/default-back"
  "$probe" wait-gone "$aggregate" 10 >"$route/gone.json"
  tool_device=
  unchanged=false
  [ "$("$probe" default-system-output)" = "$start_system" ] && unchanged=true
  echo "$unchanged" >"$route/system-unchanged"
fi

# --- 2. stacked 0 and 1, outside the tool -----------------------------------
for stacked in 0 1; do
  uid=${prefix}stacked$stacked
  folder=$m/stacked$stacked
  mkdir -p "$folder"
  echo "== an aggregate of $real_uid and $route_blackhole with stacked $stacked ($uid)"
  if "$probe" aggregate-create "$uid" "loopwire verdict stacked $stacked" "$stacked" "$real_uid" "$route_blackhole" \
    >"$folder/created.json"; then
    "$probe" set-default-output "$uid" >"$folder/set.json"
    measure_aggregate "$folder" "$uid" "$real_uid" "$route_blackhole"
    "$probe" set-default-output "$start_output" >/dev/null
    "$probe" aggregate-destroy "$uid" >"$folder/destroyed.json"
  else
    rm -f "$folder/created.json"
  fi
done

# --- 3. a route without a driver: a process tap -------------------------------
tap=$m/tap
mkdir -p "$tap"
"$probe" taps >"$tap/taps-before.jsonl" 2>"$tap/taps.err"
if [ $? -eq 3 ]; then
  echo "== a route without a driver: no process taps on macOS $macos"
  echo false >"$tap/available"
else
  echo true >"$tap/available"
  # CI grants System Audio Recording before the first run and says so here;
  # the report then tells whether that grant made the tap audible.
  [ -z "${VERDICT_CI_SYSTEM_AUDIO_GRANT:-}" ] || echo "$VERDICT_CI_SYSTEM_AUDIO_GRANT" >"$tap/ci-grant"
  echo "== a route without a driver: a process tap, in its own process"
  player=(afplay "$work/tone.wav")
  record_while "$tap/own" 4 "tap=@own-tap"
  sed -n 's/^tap //p' "$tap/own.tap.err" >>"$taps_made"
  echo "== the tap through a public aggregate, heard by another process while its creator lives"
  tap_uid=${prefix}tap
  rm -f "$work/tap-creator.end"
  "$probe" tap-create "loopwire verdict tap" "$tap_uid" "$(scaled 120)" "$work/tap-creator.end" \
    >"$tap/created.json" 2>"$tap/created.err" &
  tap_creator=$!
  for _ in $(seq 1 100); do
    [ -s "$tap/created.json" ] || ! kill -0 "$tap_creator" 2>/dev/null && break
    sleep "$tick"
  done
  made_tap=$("$judge" field "$tap/created.json" tapUUID 2>/dev/null) && echo "$made_tap" >>"$taps_made"
  if "$judge" field "$tap/created.json" aggregateID >/dev/null 2>&1; then
    record_while "$tap/alive" 4 "other=$tap_uid"
    # Ends by itself, as the tool does after its one reply.
    touch "$work/tap-creator.end"
    wait "$tap_creator"
    echo $? >"$tap/creator-status"
    tap_creator=
    echo "== after its creator has ended"
    sleep "$(scaled 1)"
    if [ -n "$("$probe" uids-with-prefix "$tap_uid")" ]; then echo true; else echo false; fi >"$tap/aggregate-listed"
    "$probe" taps >"$tap/taps-after.jsonl" 2>/dev/null
    if [ -n "$made_tap" ] && grep -qF "\"$made_tap\"" "$tap/taps-after.jsonl"; then echo true; else echo false; fi \
      >"$tap/tap-listed"
    if [ "$(cat "$tap/aggregate-listed")" = true ]; then
      record_while "$tap/after" 4 "other=$tap_uid"
      "$probe" aggregate-destroy "$tap_uid" >/dev/null
    fi
    if [ "$(cat "$tap/tap-listed")" = true ]; then "$probe" tap-destroy "$made_tap" >/dev/null; fi
  else
    kill "$tap_creator" 2>/dev/null
    wait "$tap_creator" 2>/dev/null
    tap_creator=
  fi
  # The status too: a release too many may end the probe by a signal.
  echo "== a tap's description read back and set, and who owns what the read gives"
  "$probe" tap-description >"$tap/description.json" 2>"$tap/description.err"
  echo $? >"$tap/description.status"
  sed -n 's/^tap //p' "$tap/description.err" >>"$taps_made"
  echo "== a new tap-only aggregate: how long until it is alive with an input stream"
  "$probe" tap-aggregate-ready 5 >"$tap/aggregate-ready.json" 2>"$tap/aggregate-ready.err"
  sed -n 's/^tap //p' "$tap/aggregate-ready.err" >>"$taps_made"
fi

# --- 3b. the tool's capture, through a process tap -----------------------------
# Questions, as the tap's are: they never fail the verdict.
# Starts `tool capture` as NAME with these options and waits for its start
# line (10 s at most); NAME.start-ms says how long that took.
capture_start() {
  local name=$1 started
  shift
  started=$(now_ms)
  "$tool" capture --format s16le "$@" >"$cap/$name.pcm" 2>"$cap/$name.events" &
  capture_pid=$!
  for _ in $(seq 1 100); do
    "$judge" start-line "$cap/$name.pcm" 2>/dev/null && break
    kill -0 "$capture_pid" 2>/dev/null || break
    sleep "$tick"
  done
  echo $(($(now_ms) - started)) >"$cap/$name.start-ms"
  # The first audio, which the System Audio Recording prompt may hold.
  for _ in $(seq 1 100); do
    "$judge" started "$cap/$name.events" 2>/dev/null && break
    kill -0 "$capture_pid" 2>/dev/null || break
    sleep "$tick"
  done
  echo $(($(now_ms) - started)) >"$cap/$name.started-ms"
}
capture_stop() {
  sleep "$(scaled 1)"  # what is still on its way
  kill -TERM "$capture_pid" 2>/dev/null
  wait "$capture_pid"
  echo $? >"$cap/$1.status"
  capture_pid=
}
if [ "$(cat "$tap/available")" = true ]; then
  cap=$m/capture
  mkdir -p "$cap"
  echo "== the tool's capture: the tone in its stream"
  capture_start own
  afplay "$work/tone.wav"
  capture_stop own
  echo "== the tool's capture, leaving out the process that plays"
  afplay "$work/tone.wav" &
  player_pid=$!
  capture_start excluded --exclude-pid "$player_pid"
  wait "$player_pid"
  capture_stop excluded
  echo "== the tool's capture across a change of the default output"
  capture_start change
  afplay "$work/tone.wav" &
  player_pid=$!
  sleep "$(scaled 0.5)"
  "$probe" set-default-output "$route_blackhole" >/dev/null
  sleep "$(scaled 0.5)"
  "$probe" set-default-output "$start_output" >/dev/null
  wait "$player_pid"
  capture_stop change
  echo "== the tool's capture after kill -9 of another"
  capture_start killed
  kill -9 "$capture_pid" 2>/dev/null
  wait "$capture_pid" 2>/dev/null
  capture_pid=
  capture_start again
  afplay "$work/tone.wav"
  capture_stop again
  # The rate the stream says is the rate it carries: a 440 Hz tone is found
  # at 440 Hz at a rate other than the system's too.
  for rate in 16000 48000; do
    echo "== the tool's capture at $rate Hz: the tone's frequency"
    capture_start "rate$rate" --rate "$rate" --channels 1
    afplay "$work/tone.wav"
    capture_stop "rate$rate"
  done
  # The mic beside the system's sound. With the speakers' own loopback as
  # the input, a click played once is heard in both parts: where it falls in
  # each, with what the tool took off the mic's stamps (its started event)
  # put back and each candidate sum of the device's delays taken off, says
  # which sum brings the parts together.
  if "$probe" has-input "$start_output"; then
    echo "== the tool's capture with the mic: one click in both parts"
    start_input=$("$probe" default-input 2>/dev/null) || start_input=
    if "$probe" set-default-input "$start_output" >/dev/null; then
      "$probe" latencies "$start_output" >"$cap/latencies.json"
      capture_start mic --mic --rate 48000 --channels 1
      afplay "$work/click.wav"
      capture_stop mic
    fi
    if [ -n "$start_input" ]; then "$probe" set-default-input "$start_input" >/dev/null; fi
  fi
fi

# --- 4. HAL timings ----------------------------------------------------------
echo "== HAL timings, five rounds"
"$probe" timings 5 "$real_uid" "$blackhole" >"$m/timings.json"

# --- 5. a restart of the audio service ---------------------------------------
if [ "$restart_audio" = yes ]; then
  echo "== device ids across a restart of coreaudiod"
  "$probe" devices >"$m/restart.before.jsonl"
  sudo killall coreaudiod
  for _ in $(seq 1 60); do
    sleep "$(scaled 1)"
    [ -n "$("$probe" uids-with-prefix "$start_output" 2>/dev/null)" ] && break
  done
  sleep "$(scaled 2)"
  "$probe" devices >"$m/restart.after.jsonl"
fi

# --- the verdict ------------------------------------------------------------
cleanup
"$judge" judge "$m" "$report" "$summary_file"
verdict_status=$?
if [ -n "${GITHUB_STEP_SUMMARY:-}" ]; then cat "$summary_file" >>"$GITHUB_STEP_SUMMARY"; fi
# Kept for whoever looks later: every measurement as it was printed.
rm -rf "${report%.json}.measurements"
cp -R "$m" "${report%.json}.measurements"
exit "$verdict_status"
