#!/usr/bin/env bash
# The plug-in between the real Linux stack and a real network, in one
# command (as root, on Debian; it installs what is missing): builds the live
# bridge, the control client and the agent (Release), builds the namespaces,
# starts the bridge and the agent, runs curl, dig and ping through the
# plug-in, prints for each what became of it, the connection records and
# tshark's checksum verdicts, and tears everything down, also on Ctrl-C.
# The run is the end-to-end test's: tests/live/e2e.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "live-demo: run as root (it makes network namespaces and TAP devices)" >&2
  exit 1
fi

scripts/setup.sh

log=$(mktemp /tmp/vy-demo-build.XXXXXX)
trap 'rm -f "$log"' EXIT
if ! cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "live-demo: cmake failed" >&2
  exit 1
fi
# The tools the tree has (the test says which of its checks lack one).
targets=()
known=$(cmake --build build-rel --target help)
for tool in vyraim-live vyraim-ctl vyraim-agent; do
  if grep -q "^$tool: " <<<"$known"; then targets+=("$tool"); fi
done
if [ ${#targets[@]} -gt 0 ]; then
  echo "live-demo: building ${targets[*]} (Release) in build-rel" >&2
  if ! cmake --build build-rel -j "$(nproc)" --target "${targets[@]}" >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "live-demo: the build failed" >&2
    exit 1
  fi
fi

echo "live-demo: vytap0 in vy-client is the plug-in's adapter; vy-lan is its wire and gateway;"
echo "live-demo: vy-vpn (10.88.0.10) is reached only through the agent's tunnel"
tests/live/e2e.sh build-rel
