#!/usr/bin/env bash
# CI only: what the real-audio job's log should show before the verdict runs,
# so that a verdict that cannot hear anything can be explained: the system,
# System Integrity Protection, the audio devices, the microphone rows of the
# user's and the system's privacy (TCC) databases, and the chain of parent
# processes of this step (a permission is inherited from the process that
# holds it). Reads only; every part runs whatever the others do.
set -u
[ "$(uname -s)" = Darwin ] || { echo "$0: macOS only" >&2; exit 2; }
section() { printf '\n== %s\n' "$1"; }

section "sw_vers"
sw_vers
section "csrutil status"
csrutil status
section "system_profiler SPAudioDataType"
system_profiler SPAudioDataType
query="SELECT service, client, client_type, auth_value, auth_reason FROM access WHERE service = 'kTCCServiceMicrophone';"
section "microphone rows of the user's TCC database"
sqlite3 -cmd ".timeout 5000" "$HOME/Library/Application Support/com.apple.TCC/TCC.db" "$query"
section "microphone rows of the system's TCC database"
sudo sqlite3 -cmd ".timeout 5000" "/Library/Application Support/com.apple.TCC/TCC.db" "$query"
section "this step's parent processes"
pid=$$
while [ -n "$pid" ] && [ "$pid" -gt 1 ]; do
  ps -o pid=,ppid=,user=,command= -p "$pid"
  pid=$(ps -o ppid= -p "$pid" | tr -d ' ')
done
exit 0
