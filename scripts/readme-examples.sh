#!/usr/bin/env bash
# Writes the runs that tools/vyraim-sim/README.md shows back into it: each
# block between "<!-- NAME summary -->" and "<!-- end -->" becomes the
# summary of examples/NAME.jsonl as the built runner prints it now (a test
# compares them). Usage: scripts/readme-examples.sh [path to vyraim-sim]
set -euo pipefail
cd "$(dirname "$0")/.."
sim=${1:-build/tools/vyraim-sim/vyraim-sim}
readme=tools/vyraim-sim/README.md
out=$(mktemp)
trap 'rm -f "$out"' EXIT
while IFS= read -r line; do
  printf '%s\n' "$line"
  if [[ $line =~ ^\<!--\ ([a-z_]+)\ summary\ --\>$ ]]; then
    printf '```\n'
    "$sim" --summary "examples/${BASH_REMATCH[1]}.jsonl"
    printf '```\n'
    while IFS= read -r line && [[ $line != '<!-- end -->' ]]; do :; done
    printf '%s\n' "$line"
  fi
done <"$readme" >"$out"
cp "$out" "$readme"
