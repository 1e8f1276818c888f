#!/usr/bin/env bash
# Builds optimised (build-bench) and prints the ratio of each goal in
# bench/ratios.txt, one line each, from the median CPU times of repeated
# runs of both benchmarks in one process (CPU time, so that a shared
# machine's preemptions count less). Run by hand; the tests never time
# anything.
#   BENCH_CPU=3 scripts/bench.sh     pins every run to processor 3
#   BENCH_REPETITIONS=9              repetitions per benchmark (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
ratios=bench/ratios.txt
repetitions=${BENCH_REPETITIONS:-5}
pin=()
[ -n "${BENCH_CPU:-}" ] && pin=(taskset -c "$BENCH_CPU")

# The goal lines: no comments, no blank lines.
goals=$(grep -v -e '^#' -e '^[[:space:]]*$' "$ratios")
binaries=$(cut -f1 <<<"$goals" | awk '!seen[$0]++')

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# shellcheck disable=SC2086
cmake --build "$dir" -j "${BENCH_JOBS:-8}" --target $binaries >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for binary in $binaries; do
  # Only the benchmarks that some goal names, by their exact names.
  filter=$(awk -F'\t' -v b="$binary" '$1 == b { print $2; print $3 }' <<<"$goals" |
    sed 's/[][\.*^$+?(){}|]/\\&/g' | sort -u | paste -sd'|')
  echo "bench: $binary" >&2
  "${pin[@]}" "$dir/bench/$binary" --benchmark_filter="^($filter)\$" \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out_format=json --benchmark_out="$out/$binary.json" >/dev/null
done

printf '%s\n' "$goals" >"$out/goals"
python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
medians = {}
def median(binary, name):
    if binary not in medians:
        with open(f"{out}/{binary}.json") as f:
            runs = json.load(f)["benchmarks"]
        medians[binary] = {r["run_name"]: r["cpu_time"] for r in runs if r.get("aggregate_name") == "median"}
    return medians[binary].get(name)
failed = False
for line in open(f"{out}/goals").read().splitlines():
    fields = line.split("\t")
    binary, numerator, denominator, label = fields[:4]
    # The goal column may carry its parentheses: "<= 2x" or "(goal <= 2x)".
    goal = fields[4].strip() if len(fields) > 4 else ""
    if goal and not goal.startswith("("):
        goal = f"(goal {goal})"
    goal = f" {goal}" if goal else ""
    top, bottom = median(binary, numerator), median(binary, denominator)
    if top is None or bottom is None:
        missing = numerator if top is None else denominator
        print(f"{label}: {missing} not reported by {binary}")
        failed = True
        continue
    print(f"{label}: {top / bottom:.1f}x{goal}")
sys.exit(1 if failed else 0)
PY
