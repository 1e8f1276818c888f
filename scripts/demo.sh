#!/usr/bin/env bash
# Builds the plug-in with its simulated host and runs a scenario through
# vyraim-sim: by default the tunnelled TCP connection of examples/, as readable lines, with its
# captures in build/demo-pcap/eth0.pcapng. Any arguments go to vyraim-sim instead.
# The setup's and the build's progress go to standard error, so that standard
# output holds the scenario's output alone (scripts/demo.sh | jq works without --summary).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vyraim-sim >&2
if [ $# -eq 0 ]; then
  set -- --summary --pcap build/demo-pcap examples/tcp_connection.jsonl
fi
exec build/tools/vyraim-sim/vyraim-sim "$@"
