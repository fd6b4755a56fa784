#!/usr/bin/env bash
# The real-audio verdict: what this Mac's audio system really does with the
# tool's route, measured through the HAL probe (hal-probe.cpp, which shares
# no code with the tool), in one command on a Mac with BlackHole 2ch:
#
#   bash scripts/real-audio/verdict.sh [--tool PATH] [--report FILE] [--restart-audio]
#
#   --tool PATH      the loopwire to judge (default: built here with the release preset)
#   --report FILE    where the JSON report goes (default: verdict-<macOS version>-<arch>.json)
#   --restart-audio  also restart coreaudiod (needs sudo) and report which device ids changed
#
# It measures
#   1. the tool's route: check, create, the default output, the aggregate's
#      sub-devices and streams, a tone played to the default output and the
#      peak it leaves on BlackHole's input (and on the real output's input
#      where that is a loopback too), restore, and that everything is back;
#   2. the same tone through aggregates of the same two sub-devices made
#      outside the tool, with "stacked" 0 and 1 (UIDs org.loopwire.verdict.*);
#   3. HAL timings, five rounds: create until listed and alive, set default
#      until it reads back, destroy until the UID no longer translates;
#   4. with --restart-audio, the device ids by UID before and after a restart
#      of coreaudiod.
# The default output and the system output are put back, and every device of
# the tool's and the verdict's removed, on every way out (a trap), and that is
# confirmed. Exit status: 0 when the tool kept its promise, 1 when it did not
# (or the setup could not be put back), 2 when the verdict cannot run here or
# cannot hear anything (a control plays the tone straight to BlackHole first:
# recording needs the microphone permission).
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
blackhole=BlackHole2ch_UID
aggregate=com.ovra.audio
prefix=org.loopwire.verdict.

# The probe, and the tool unless one is given, from the release preset.
command -v cmake >/dev/null 2>&1 || fail_to_start "needs CMake (brew install cmake) and the Xcode Command Line Tools"
targets=(hal-probe)
[ -n "$tool" ] || targets+=(loopwire)
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target "${targets[@]}" >/dev/null) ||
  fail_to_start "the build failed: run 'cmake --preset release && cmake --build --preset release' to see why"
probe=$root/build-release/hal-probe
[ -n "$tool" ] || tool=$root/build-release/loopwire
[ -x "$tool" ] || fail_to_start "$tool is not a program"

# Milliseconds of wall time: perl's clock where there is perl, else whole seconds.
now_ms() { perl -MTime::HiRes=time -e 'printf "%d\n", time() * 1000' 2>/dev/null || echo $(($(date +%s) * 1000)); }
# A member of a one-line JSON object: its raw value (a number, true, false,
# null, or a string with its quotes).
member() { sed -nE "s/.*\"$2\":(\"[^\"]*\"|[^,}]*).*/\1/p" <<<"$1" | head -n 1; }
member_array() { sed -nE "s/.*\"$2\":(\[[^]]*\]).*/\1/p" <<<"$1" | head -n 1; }
unquote() { sed 's/^"\(.*\)"$/\1/' <<<"$1"; }
json_string() { printf '"%s"' "$(sed 's/\\/\\\\/g; s/"/\\"/g' <<<"$1")"; }
json_lines() { # the lines of standard input as one JSON array
  local first=yes line
  printf '['
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    [ "$first" = yes ] || printf ','
    printf '%s' "$line"
    first=no
  done
  printf ']'
}
uids_with_prefix() { "$probe" devices | sed -n "s/.*\"uid\":\"\($1[^\"]*\)\".*/\1/p"; }
uid_of_id() { "$probe" devices | sed -n "s/^{\"id\":$1,\"uid\":\"\([^\"]*\)\".*/\1/p"; }
# (Output is read whole before grep -q looks at it: under pipefail, a grep
# that stops at its first match would fail the probe still writing.)
has_input() { grep -q '"inputChannelsPerBuffer":\[[1-9]' <<<"$("$probe" streams "$1")"; }
heard() { [ -n "$1" ] && [ "$1" != null ] && awk -v p="$1" 'BEGIN { exit !(p >= 0.001) }'; }  # above -60 dBFS

# --- what is there before, and what must come back -----------------------
start_output=$("$probe" default-output) || fail_to_start "the HAL reports no default output"
start_system=$("$probe" default-system-output) || fail_to_start "the HAL reports no default system output"
grep -q "\"uid\":\"$blackhole\"" <<<"$("$probe" devices)" ||
  fail_to_start "no BlackHole 2ch device: install it (brew install --cask blackhole-2ch) and restart coreaudiod"
[ -z "$(uids_with_prefix "$aggregate")" ] ||
  fail_to_start "an aggregate $aggregate exists already (an app routing through loopwire?): quit it, or run loopwire restore"
for stale in $(uids_with_prefix "$prefix"); do "$probe" aggregate-destroy "$stale" >/dev/null; done  # an earlier verdict's
devices_before=$("$probe" devices | json_lines)

work=$(mktemp -d)
tool_original=
tool_device=
cleaned=no
put_back=true
cleanup() {
  [ "$cleaned" = no ] || return 0
  cleaned=yes
  if [ -n "$tool_device" ]; then "$tool" restore "$tool_original" "$tool_device" >/dev/null 2>&1; fi
  # None was there at the start: any left now is this run's.
  for uid in $(uids_with_prefix "$aggregate") $(uids_with_prefix "$prefix"); do
    "$probe" aggregate-destroy "$uid" >/dev/null 2>&1
  done
  [ "$("$probe" default-output 2>/dev/null)" = "$start_output" ] || "$probe" set-default-output "$start_output" >/dev/null
  [ "$("$probe" default-system-output 2>/dev/null)" = "$start_system" ] ||
    "$probe" set-default-system-output "$start_system" >/dev/null
  local problems=()
  [ "$("$probe" default-output 2>/dev/null)" = "$start_output" ] || problems+=("the default output is not $start_output")
  [ "$("$probe" default-system-output 2>/dev/null)" = "$start_system" ] ||
    problems+=("the system output is not $start_system")
  "$probe" wait-gone "$aggregate" 10 >/dev/null || problems+=("$aggregate is still there")
  for uid in $(uids_with_prefix "$prefix"); do problems+=("$uid is still there"); done
  rm -rf "$work"
  if [ ${#problems[@]} -eq 0 ]; then
    echo "put back: default output $start_output, system output $start_system, no aggregate of the tool's or the verdict's"
  else
    put_back=false
    printf 'NOT PUT BACK: %s\n' "${problems[@]}" >&2
  fi
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup' EXIT

failures=()
summary=()  # one line a measurement, for the closing summary
"$probe" tone "$work/tone.wav" || fail_to_start "cannot write the test tone"

# Plays the tone to the default output while the probe records BlackHole's
# input and, where the real output is a loopback too, its input. Sets peaks
# (one JSON object with both recordings, null where there is none),
# blackhole_peak and real_peak (the peak levels on the inputs, or null).
peaks=null
blackhole_peak=null
real_peak=null
tone_peaks() {
  local real=$1 real_recording=null blackhole_recording
  "$probe" peak "$blackhole" 4 >"$work/peak-blackhole" 2>"$work/peak-blackhole.err" &
  local recorders=("$!")
  if has_input "$real"; then
    "$probe" peak "$real" 4 >"$work/peak-real" 2>"$work/peak-real.err" &
    recorders+=("$!")
  fi
  sleep 1
  afplay "$work/tone.wav" || echo "afplay failed with status $?" >&2
  wait "${recorders[@]}"
  blackhole_recording=$(cat "$work/peak-blackhole" 2>/dev/null)
  [ -n "$blackhole_recording" ] || blackhole_recording=null
  if [ ${#recorders[@]} -gt 1 ]; then
    real_recording=$(cat "$work/peak-real" 2>/dev/null)
    [ -n "$real_recording" ] || real_recording=null
  fi
  rm -f "$work"/peak-*
  peaks=$(printf '{"blackhole":%s,"realOutput":%s}' "$blackhole_recording" "$real_recording")
  blackhole_peak=$(member "$blackhole_recording" peak)
  real_peak=$(member "$real_recording" peak)
  [ -n "$blackhole_peak" ] || blackhole_peak=null
  [ -n "$real_peak" ] || real_peak=null
}

# --- 0. the control: the tone played straight to BlackHole -----------------
# Recording an input needs the microphone permission (System Settings >
# Privacy & Security > Microphone) for the program that runs this; without
# it every recording is silence, and silence through an aggregate proves
# nothing.
echo "== control: the tone played straight to BlackHole"
"$probe" set-default-output "$blackhole" >/dev/null
tone_peaks "$start_output"
control=$peaks
"$probe" set-default-output "$start_output" >/dev/null
echo "tone straight to BlackHole: $control"
undecided=
heard "$blackhole_peak" ||
  undecided="BlackHole's input is silent even when the tone plays straight to it: give the program that runs the verdict the microphone permission"
summary+=("control, straight to BlackHole: BlackHole peak $blackhole_peak")

# --- 1. the tool's route ---------------------------------------------------
echo "== the tool's route ($tool)"
started=$(now_ms)
check_reply=$("$tool" check)
check_ms=$(($(now_ms) - started))
echo "check ($check_ms ms): $check_reply"

started=$(now_ms)
create_reply=$("$tool" create)
create_status=$?
create_ms=$(($(now_ms) - started))
echo "create ($create_ms ms, exit $create_status): $create_reply"
route='null'
real_uid=$start_output
if [ "$create_status" -eq 0 ]; then
  tool_device=$(member "$create_reply" deviceID)
  tool_original=$(member "$create_reply" originalOutputID)
  real_uid=$(uid_of_id "$tool_original")
  default_after=$("$probe" default-output)
  [ "$default_after" = "$aggregate" ] || failures+=("after create the default output is $default_after, not $aggregate")
  subdevices=$("$probe" subdevices "$aggregate")
  streams=$("$probe" streams "$aggregate")
  echo "sub-devices: $subdevices"
  echo "streams: $streams"
  tone_peaks "$real_uid"
  echo "tone through the tool's aggregate: $peaks"
  summary+=("the tool's aggregate: BlackHole peak $blackhole_peak, real output peak $real_peak; streams $(member_array "$streams" outputChannelsPerBuffer)")
  heard "$blackhole_peak" || [ -n "$undecided" ] ||
    failures+=("BlackHole stayed silent while the tone played through the tool's aggregate")

  started=$(now_ms)
  restore_reply=$("$tool" restore "$tool_original" "$tool_device")
  restore_ms=$(($(now_ms) - started))
  echo "restore ($restore_ms ms): $restore_reply"
  default_back=false
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    if [ "$("$probe" default-output)" = "$start_output" ]; then default_back=true; break; fi
    sleep 0.5
  done
  [ "$default_back" = true ] || failures+=("restore did not make $start_output the default output again")
  gone=$("$probe" wait-gone "$aggregate" 10)
  echo "after restore: $gone"
  [ "$(member "$gone" goneMs)" != null ] || failures+=("$aggregate was still there 10 s after restore")
  tool_device=
  system_unchanged=false
  [ "$("$probe" default-system-output)" = "$start_system" ] && system_unchanged=true
  route=$(printf '{"createMs":%s,"createStatus":%s,"create":%s,"defaultOutputAfterCreate":%s,"subdevices":%s,"streams":%s,"tone":%s,"restoreMs":%s,"restore":%s,"defaultOutputBack":%s,"aggregateGone":%s,"systemOutputUnchanged":%s}' \
    "$create_ms" "$create_status" "$create_reply" "$(json_string "$default_after")" "$subdevices" "$streams" \
    "$peaks" "$restore_ms" "$restore_reply" "$default_back" "$gone" "$system_unchanged")
else
  failures+=("create failed: $create_reply")
  route=$(printf '{"createMs":%s,"createStatus":%s,"create":%s}' "$create_ms" "$create_status" "${create_reply:-null}")
fi

# --- 2. stacked 0 and 1, outside the tool -----------------------------------
experiments=()
for stacked in 0 1; do
  uid=${prefix}stacked$stacked
  echo "== an aggregate of $real_uid and $blackhole with stacked $stacked ($uid)"
  made=$("$probe" aggregate-create "$uid" "loopwire verdict stacked $stacked" "$stacked" "$real_uid" "$blackhole")
  if [ -z "$made" ]; then
    experiments+=("$(printf '{"stacked":%s,"created":false}' "$stacked")")
    continue
  fi
  set=$("$probe" set-default-output "$uid")
  subdevices=$("$probe" subdevices "$uid")
  streams=$("$probe" streams "$uid")
  tone_peaks "$real_uid"
  "$probe" set-default-output "$start_output" >/dev/null
  destroyed=$("$probe" aggregate-destroy "$uid")
  echo "streams: $streams; tone: $peaks"
  summary+=("stacked $stacked: BlackHole peak $blackhole_peak, real output peak $real_peak; streams $(member_array "$streams" outputChannelsPerBuffer)")
  experiments+=("$(printf '{"stacked":%s,"created":%s,"setDefault":%s,"subdevices":%s,"streams":%s,"tone":%s,"destroyed":%s}' \
    "$stacked" "$made" "${set:-null}" "$subdevices" "$streams" "$peaks" "${destroyed:-null}")")
done

# --- 3. HAL timings ----------------------------------------------------------
echo "== HAL timings, five rounds"
timings=$("$probe" timings 5 "$real_uid" "$blackhole")
[ -n "$timings" ] || timings=null
echo "$timings"

# --- 4. a restart of the audio service ---------------------------------------
restart=null
if [ "$restart_audio" = yes ]; then
  echo "== device ids across a restart of coreaudiod"
  before=$("$probe" devices)
  sudo killall coreaudiod
  for _ in $(seq 1 60); do
    sleep 1
    grep -q "\"uid\":\"$start_output\"" <<<"$("$probe" devices 2>/dev/null)" && break
  done
  sleep 2
  after=$("$probe" devices)
  changed=()
  while IFS= read -r line; do
    uid=$(unquote "$(member "$line" uid)")
    id_before=$(member "$line" id)
    id_after=$(member "$(grep -F "\"uid\":\"$uid\"," <<<"$after" | head -n 1)" id)
    [ "$id_before" = "${id_after:-none}" ] ||
      changed+=("$(printf '{"uid":%s,"before":%s,"after":%s}' "$(json_string "$uid")" "$id_before" "${id_after:-null}")")
  done <<<"$before"
  any=false
  [ ${#changed[@]} -eq 0 ] || any=true
  restart=$(printf '{"before":%s,"after":%s,"changed":%s,"anyChanged":%s}' "$(json_lines <<<"$before")" \
    "$(json_lines <<<"$after")" "$(printf '%s\n' ${changed[@]+"${changed[@]}"} | json_lines)" "$any")
  echo "ids changed: $any (${#changed[@]})"
fi

# --- the verdict ------------------------------------------------------------
cleanup
[ "$put_back" = true ] || failures+=("the audio setup was not put back")
for uid in $(uids_with_prefix "$aggregate") $(uids_with_prefix "$prefix"); do failures+=("$uid was left behind"); done
# fail: a promise broken; undecided: no promise broken, but the tone could
# not be heard at all, so whether BlackHole hears the route is not known.
verdict=pass
[ -z "$undecided" ] || verdict=undecided
[ ${#failures[@]} -eq 0 ] || verdict=fail
{
  printf '{"macOS":%s,"arch":%s,"tool":%s,"verdict":%s,"failures":%s,' "$(json_string "$macos")" "$(json_string "$arch")" \
    "$(json_string "$tool")" "$(json_string "$verdict")" \
    "$(for f in ${failures[@]+"${failures[@]}"}; do json_string "$f"; echo; done | json_lines)"
  printf '"undecided":%s,"startingDefaultOutput":%s,"startingSystemOutput":%s,"devices":%s,"control":%s,' \
    "$([ -n "$undecided" ] && json_string "$undecided" || echo null)" "$(json_string "$start_output")" \
    "$(json_string "$start_system")" "$devices_before" "$control"
  printf '"checkMs":%s,"check":%s,"route":%s,' "$check_ms" "${check_reply:-null}" "$route"
  printf '"experiments":%s,"timings":%s,"restart":%s}\n' \
    "$(printf '%s\n' "${experiments[@]}" | json_lines)" "$timings" "$restart"
} >"$report"

echo
for line in ${summary[@]+"${summary[@]}"}; do echo "  $line"; done
echo "loopwire verdict on macOS $macos ($arch): $verdict"
for f in ${failures[@]+"${failures[@]}"}; do echo "  - $f"; done
[ -z "$undecided" ] || echo "  undecided: $undecided"
echo "report: $report"
case $verdict in
  pass) exit 0 ;;
  undecided) exit 2 ;;
  *) exit 1 ;;
esac
