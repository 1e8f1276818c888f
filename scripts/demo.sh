#!/usr/bin/env bash
# Builds the plug-in with its simulated host and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vyraim-demo
build/tools/vyraim-demo/vyraim-demo "$@"
