#!/usr/bin/env bash
# CI only: runs the verdict with its log kept, and decides what an undecided
# verdict means for the job. Undecided fails the job, with its reason in the
# step summary, but for one case on the first run: the report names a
# permission (the microphone, or System Audio Recording for the process tap)
# as the reason and no TCC database grants it to the runner yet. Then it says
# so, asks the next step to grant it (grant=microphone or grant=system-audio
# in $GITHUB_OUTPUT) and ends 0. The runner images grant the microphone
# already, in which case a grant cannot change the result and the log says so.
#
# usage: scripts/real-audio/ci-verdict.sh first|again REPORT LOG [VERDICT-OPTION...]
set -euo pipefail
[ "$(uname -s)" = Darwin ] || { echo "$0: macOS only" >&2; exit 2; }
if [ $# -lt 3 ]; then
  echo "usage: $0 first|again REPORT LOG [VERDICT-OPTION...]" >&2
  exit 2
fi
run=$1 report=$2 log=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

set +e
bash "$here/verdict.sh" --report "$report" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 2 ] || exit "$status"

reason="undecided, and no report was written"
if [ -f "$report" ]; then reason=$("$root/build-release/verdict-report" field "$report" undecided); fi
permission=
case $reason in
  *"System Audio Recording"*) permission=system-audio ;;
  *microphone*) permission=microphone ;;
esac
if [ "$run" = first ] && [ -n "$permission" ]; then
  if bash "$here/ci-grant.sh" "$permission" --granted; then
    echo "the report names the $permission permission, but a TCC database grants it to the runner already: a grant cannot change the result"
  else
    echo "the report names the $permission permission and no TCC database grants it: the next step grants it and judges again"
    echo "grant=$permission" >>"${GITHUB_OUTPUT:-/dev/null}"
    exit 0
  fi
fi
echo "the verdict is undecided: $reason" >&2
if [ -n "${GITHUB_STEP_SUMMARY:-}" ]; then
  printf '\n**Undecided, which fails this job:** %s\n' "$reason" >>"$GITHUB_STEP_SUMMARY"
fi
exit 2
