#!/usr/bin/env bash
# Every shell script of the project under shellcheck at warning level: the
# tracked *.sh files, the CI scripts and the verdict test's stand-ins.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts=()
while IFS= read -r script; do scripts+=("$script"); done < <(git ls-files '*.sh' .ci/run .ci/run-macos 'tests/verdict/*')
shellcheck -S warning "${scripts[@]}"
echo "${#scripts[@]} scripts are clean under shellcheck"
