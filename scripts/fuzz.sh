#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on its committed
# corpora: a fixed number of new inputs from a fixed seed (so that a run
# repeats exactly), new finds kept in a scratch directory, never in fuzz/.
#   scripts/fuzz.sh [BUILD_DIR] [RUNS]      (build-fuzz, 2000)
# A crash, a sanitizer report, a leak or a failed audit fails the run; the
# input that did it is left in BUILD_DIR/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
runs=${2:-2000}

# target: corpus directories under fuzz/corpus, and options. agent_fuzz
# schedules without entropic weighting, whose bookkeeping of each input's
# couple of thousand edges costs more than the input itself in a run's
# first minutes.
targets=(
  "frame_fuzz:frames"
  "control_fuzz:control"
  "agent_fuzz:agent:-entropic=0"
  "entry_query_fuzz:entries"
  "scenario_fuzz:scenario frames:-dict=fuzz/scenario.dict"
  "verdict_fuzz::-max_len=2048"
  "entry_index_fuzz::-max_len=64"
  "pcap_fuzz:pcap:-dict=fuzz/pcap.dict"
  "control_socket_fuzz:control_socket:-dict=fuzz/control_socket.dict"
)

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVYRAIM_FUZZ=ON -DVYRAIM_TESTS=OFF \
  -DVYRAIM_BENCH=OFF >/dev/null
names=()
for t in "${targets[@]}"; do names+=("${t%%:*}"); done
cmake --build "$dir" -j "$(nproc)" --target "${names[@]}"

mkdir -p "$dir/crashes"
for t in "${targets[@]}"; do
  IFS=: read -r name corpora options <<<"$t"
  scratch="$dir/corpus-$name"
  rm -rf "$scratch" && mkdir -p "$scratch"
  dirs=()
  for c in $corpora; do dirs+=("fuzz/corpus/$c"); done
  start=$SECONDS
  # shellcheck disable=SC2086  # options are words
  if ! "$dir/fuzz/$name" "$scratch" "${dirs[@]}" -runs="$runs" -seed=1 -artifact_prefix="$dir/crashes/$name-" \
    $options >"$dir/fuzz-$name.log" 2>&1; then
    tail -40 "$dir/fuzz-$name.log" >&2
    echo "fuzz: $name FAILED (log in $dir/fuzz-$name.log)" >&2
    exit 1
  fi
  echo "fuzz: $name: $runs inputs in $((SECONDS - start)) s, no fault" >&2
done
