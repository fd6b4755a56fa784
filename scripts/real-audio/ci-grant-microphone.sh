#!/usr/bin/env bash
# CI only, never part of the verdict (the verdict does not edit a user's
# privacy settings): grants the microphone permission to the GitHub runner's
# agent and provisioner, whose child processes (every step) inherit it, in
# the user's TCC database and in the system's, then restarts tccd. The rows
# name their columns, so that they fit the table of every macOS version; the
# databases may be busy, so sqlite waits for them.
set -euo pipefail
[ "$(uname -s)" = Darwin ] || { echo "$0: macOS only" >&2; exit 2; }
clients=(/opt/hca/hosted-compute-agent /usr/local/opt/runner/provisioner/provisioner)
rows=
for client in "${clients[@]}"; do
  # client_type 0: a bundle id, 1: an absolute path; auth_value 2: allowed;
  # auth_reason 4: set by the system.
  rows+="INSERT OR REPLACE INTO access (service, client, client_type, auth_value, auth_reason, auth_version)
    VALUES ('kTCCServiceMicrophone', '$client', 1, 2, 4, 1);"
done
sqlite3 -cmd ".timeout 5000" "$HOME/Library/Application Support/com.apple.TCC/TCC.db" "$rows"
sudo sqlite3 -cmd ".timeout 5000" "/Library/Application Support/com.apple.TCC/TCC.db" "$rows"
pkill -x tccd || true
sudo pkill -x tccd || true
sleep 2
echo "granted kTCCServiceMicrophone to ${clients[*]}; tccd restarted"
