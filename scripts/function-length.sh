#!/usr/bin/env bash
# No function of the tool's (app/, audio/) is over 60 lines: a function is
# counted from the first line of its head, at column 0, to its closing brace
# at column 0, both counted; lambdas and methods count as part of the
# function that holds them. Prints each that is longer, and fails.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=60
long=$(git ls-files 'app/*.cpp' 'app/*.h' 'audio/*.cpp' 'audio/*.h' 'audio/*.mm' | while IFS= read -r file; do
  awk -v file="$file" -v limit="$limit" '
    start == 0 && /^[^ \t\/#}@]/ && /\(/ && !/;[ \t]*$/ &&
      !/^(namespace|struct|class|enum|using|template|extern|constexpr|const |static const|inline constexpr|typedef)/ {
      start = NR; head = $0
    }
    start != 0 && /^}/ {
      if (NR - start + 1 > limit) printf "%d %s: %s\n", NR - start + 1, file, substr(head, 1, 90)
      start = 0
    }
  ' "$file"
done)
if [ -n "$long" ]; then
  printf 'functions over %d lines:\n%s\n' "$limit" "$long" >&2
  exit 1
fi
echo "no function in app/ or audio/ is over $limit lines"
