#!/usr/bin/env bash
# Builds the plug-in with its simulated host and runs a scenario through
# vyraim-sim: by default the tunnelled TCP connection of examples/, as readable lines, with its
# captures in build/demo-pcap. Any arguments go to vyraim-sim instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vyraim-sim
if [ $# -eq 0 ]; then
  set -- --summary --pcap build/demo-pcap examples/tcp_connection.jsonl
fi
build/tools/vyraim-sim/vyraim-sim "$@"
