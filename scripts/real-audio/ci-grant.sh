#!/usr/bin/env bash
# CI only, never part of the verdict (the verdict does not edit a user's
# privacy settings): grants a privacy permission to the GitHub runner's
# agent and provisioner, whose child processes (every step) inherit it, in
# the user's TCC database and in the system's, then restarts tccd. With
# --granted it changes nothing and only tells, by its exit status, whether
# either database already grants it (0) or not (1). The rows name their
# columns, so that they fit the table of every macOS version; the databases
# may be busy, so sqlite waits for them.
#
# usage: scripts/real-audio/ci-grant.sh microphone|system-audio [--granted]
#   microphone    kTCCServiceMicrophone, for recording BlackHole's input
#   system-audio  kTCCServiceAudioCapture ("System Audio Recording"), for a
#                 process tap
set -euo pipefail
[ "$(uname -s)" = Darwin ] || { echo "$0: macOS only" >&2; exit 2; }
case ${1:-} in
  microphone) service=kTCCServiceMicrophone ;;
  system-audio) service=kTCCServiceAudioCapture ;;
  *) echo "usage: $0 microphone|system-audio [--granted]" >&2; exit 2 ;;
esac
clients=(/opt/hca/hosted-compute-agent /usr/local/opt/runner/provisioner/provisioner)
user_db="$HOME/Library/Application Support/com.apple.TCC/TCC.db"
system_db="/Library/Application Support/com.apple.TCC/TCC.db"

if [ "${2:-}" = --granted ]; then
  listed=
  for client in "${clients[@]}"; do listed+="${listed:+, }'$client'"; done
  # auth_value 2: allowed.
  query="SELECT COUNT(*) FROM access WHERE service = '$service' AND client IN ($listed) AND auth_value = 2;"
  user=$(sqlite3 -cmd ".timeout 5000" "$user_db" "$query" 2>/dev/null || echo 0)
  system=$(sudo sqlite3 -cmd ".timeout 5000" "$system_db" "$query" 2>/dev/null || echo 0)
  echo "$service granted to the runner: $user row(s) in the user's TCC database, $system in the system's"
  [ "$user" -gt 0 ] || [ "$system" -gt 0 ]
  exit
fi

rows=
for client in "${clients[@]}"; do
  # client_type 0: a bundle id, 1: an absolute path; auth_value 2: allowed;
  # auth_reason 4: set by the system.
  rows+="INSERT OR REPLACE INTO access (service, client, client_type, auth_value, auth_reason, auth_version)
    VALUES ('$service', '$client', 1, 2, 4, 1);"
done
sqlite3 -cmd ".timeout 5000" "$user_db" "$rows"
sudo sqlite3 -cmd ".timeout 5000" "$system_db" "$rows"
pkill -x tccd || true
sudo pkill -x tccd || true
sleep 2
echo "granted $service to ${clients[*]}; tccd restarted"
