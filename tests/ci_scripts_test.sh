#!/usr/bin/env bash
# Two mistakes that only a Mac's CI run would show, caught here:
# - Under set -e a failure inside an `a && b && c` list ends a script only
#   when it is the list's last command. For every such list at the top level
#   of the project's scripts, this breaks its first command and checks that
#   the script would stop there.
# - The benchmark step of .ci/run-macos tees into the preset's folder: run
#   as written, with a stand-in benchmark, in a fresh folder.
# usage: ci_scripts_test.sh SOURCE_DIR
set -u
cd "$1" || exit 1
failures=0
checked=0
for script in .ci/run .ci/run-macos scripts/*.sh scripts/real-audio/*.sh bench/*.sh fuzz/*.sh examples/*.sh; do
  [ -f "$script" ] || continue
  while IFS= read -r line; do
    case $line in
      '#'* | '('* | '['* | ' '* | "$(printf '\t')"* | if\ * | elif\ * | while\ * | until\ * | for\ * | case\ *) continue ;;
      *' && '*) ;;
      *) continue ;;
    esac
    first=${line%% && *}
    case $first in *'$('*) continue ;; esac  # a list inside a command substitution
    broken="false && ${line#* && }"
    checked=$((checked + 1))
    if bash -e -c "$broken"$'\n''echo went on' 2>/dev/null | grep -q 'went on'; then
      echo "$script: a failure of '$first' does not stop the script: $line" >&2
      failures=$((failures + 1))
    fi
  done <"$script"
done
# The README's two commands, as CI runs them, on a Mac and here.
readme=$(sed -n '/^```sh$/,/^```$/p' README.md | sed -n '2,3p')
build_and_check=$(printf '%s\n' "$readme" | sed -n 1p)
build_and_test=$(printf '%s\n' "$readme" | sed -n 2p)
case $build_and_check in *'./build/loopwire-simulated capture --duration 3 --output demo.wav') ;; *) echo "README: no first command: $build_and_check" >&2; failures=$((failures + 1)) ;; esac
case $build_and_test in *'ctest --test-dir build'*) ;; *) echo "README: no test command: $build_and_test" >&2; failures=$((failures + 1)) ;; esac
for pair in ".ci/run-macos:$build_and_check" ".ci/run-macos:$build_and_test" ".ci/run:$build_and_check" ".ci/run:$build_and_test"; do
  if ! grep -qxF "${pair#*:} || exit 1" "${pair%%:*}"; then
    echo "${pair%%:*} does not run the README's command as written: ${pair#*:}" >&2
    failures=$((failures + 1))
  fi
done
echo "$checked list(s) checked, $failures that go on after a failure"
[ "$checked" -ge 3 ] || failures=$((failures + 1))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bench"
printf '%s\n' '#!/usr/bin/env bash' 'echo "the benchmark ran"' >"$work/bench/run.sh"
step=$(sed -n '/^echo "== the benchmark/,/^echo "== /p' .ci/run-macos | sed '1d;$d')
if ! (cd "$work" && bash -euo pipefail -c "$step" >/dev/null) ||
  ! grep -qx 'the benchmark ran' "$work/build-bench-dynamic/bench.txt" 2>/dev/null; then
  echo ".ci/run-macos: its benchmark step fails in a fresh folder: $step" >&2
  failures=$((failures + 1))
else
  echo "the benchmark step of .ci/run-macos writes build-bench-dynamic/bench.txt in a fresh folder"
fi
[ "$failures" -eq 0 ]
