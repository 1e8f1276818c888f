#!/usr/bin/env bash
# A bulk TCP transfer through the live bridge, tunnelled and passed, side by
# side in one run: iperf3 from vy-client to a server in vy-vpn (through the
# agent's TCP proxy) and to one in vy-lan (passed by the plug-in), and the
# ratio of the two. Run by hand, as root, after a Release build:
#
#   scripts/live-throughput.sh [SECONDS] [BUILD_DIR]    (default: 10 s, build-rel)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-10}
build=${2:-build-rel}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ] || [ "$seconds" -gt 120 ]; then
  echo "usage: $0 [SECONDS (1-120)] [BUILD_DIR]" >&2
  exit 2
fi
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
readonly live_bin="$build/tools/vyraim-live/vyraim-live"
readonly agent_bin="$build/tools/vyraim-agent/vyraim-agent"
readonly net="$root/scripts/live-net.sh"
readonly table="$root/tests/live/table.json"
readonly VPN_ADDR=10.88.0.10 LAN_SERVER=10.77.0.2

if [ "$(id -u)" -ne 0 ]; then
  echo "live-throughput: run as root (it makes network namespaces and TAP devices)" >&2
  exit 1
fi
for bin in "$live_bin" "$agent_bin"; do
  if [ ! -x "$bin" ]; then
    echo "live-throughput: $bin is not built (cmake --build build-rel)" >&2
    exit 1
  fi
done
command -v iperf3 >/dev/null || {
  echo "live-throughput: iperf3 is missing (scripts/setup.sh installs it)" >&2
  exit 1
}

# The namespaces' names are fixed: one run at a time on this machine, from
# whichever checkout (so the lock is not a file of the tree). It stays: a
# lock file removed races with its next user. No child keeps fd 9.
exec 9>>/run/vyraim-net.lock
flock -w 300 9

run=$(mktemp -d /tmp/vy-tput.XXXXXX)
readonly run
pids=()
cleanup() {
  trap - EXIT INT TERM
  local pid i
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || continue
    for ((i = 0; i < 300; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  "$net" down "$run/net" >/dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_line() {
  local file=$1 line=$2 pid=$3 i
  for ((i = 0; i < 200; i++)); do
    grep -qF -- "$line" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "live-throughput: no '$line' from $file:" >&2
  tail -n 5 "$file" >&2
  exit 1
}

wait_listening() {
  local ns=$1 addr=$2 i
  for ((i = 0; i < 100; i++)); do
    ip netns exec "$ns" ss -Hltn "src $addr:5201" | grep -q . && return 0
    sleep 0.1
  done
  echo "live-throughput: iperf3 does not listen on $addr in $ns" >&2
  exit 1
}

"$net" down "$run/net" >/dev/null 2>&1
"$net" up "$run/net" >/dev/null
mkdir -m 0700 "$run/live"

# The iperf3 servers; the agent's sockets into vy-vpn reach the first.
ip netns exec vy-vpn iperf3 -s -B "$VPN_ADDR" </dev/null >"$run/iperf-vpn.log" 2>&1 9<&- &
pids+=("$!")
ip netns exec vy-lan iperf3 -s -B "$LAN_SERVER" </dev/null >"$run/iperf-lan.log" 2>&1 9<&- &
pids+=("$!")
wait_listening vy-vpn "$VPN_ADDR"
wait_listening vy-lan "$LAN_SERVER"

# Stopped in reverse order: the agent before the bridge.
ip netns exec vy-client stdbuf -oL "$live_bin" --run-dir "$run/live" \
  --adapter vytap0,wire=vytapw,wire-netns=vy-lan </dev/null >"$run/live.out" 2>&1 9<&- &
live_pid=$!
pids=("$live_pid" "${pids[@]}")
wait_line "$run/live.out" "vyraim-live: ready" "$live_pid"
ip netns exec vy-client stdbuf -oL "$agent_bin" --run-dir "$run/live" --table "$table" \
  --tunnel-netns vy-vpn </dev/null >"$run/agent.out" 2>&1 9<&- &
agent_pid=$!
pids=("$agent_pid" "${pids[@]}")
wait_line "$run/agent.out" "agent: ready" "$agent_pid"

# Bits per second the receiver counted, from iperf3's JSON.
measure() {
  local addr=$1 out=$2
  ip netns exec vy-client timeout $((seconds + 20)) iperf3 -c "$addr" -t "$seconds" -J >"$out" 2>&1 || true
  python3 - "$out" "$addr" <<'EOF'
import json, sys
try:
    with open(sys.argv[1]) as f:
        result = json.load(f)
except ValueError:
    sys.exit(f"live-throughput: iperf3 to {sys.argv[2]} wrote no JSON")
try:
    print(int(result["end"]["sum_received"]["bits_per_second"]))
except (KeyError, TypeError):
    sys.exit(f"live-throughput: iperf3 to {sys.argv[2]} failed: {result.get('error', 'no figure')}")
EOF
}

echo "live-throughput: iperf3, one TCP stream, $seconds s each, through vyraim-live"
direct=$(measure "$LAN_SERVER" "$run/direct.json") || exit 1
tunnel=$(measure "$VPN_ADDR" "$run/tunnel.json") || exit 1
python3 - "$direct" "$tunnel" <<'EOF'
import sys
direct, tunnel = int(sys.argv[1]), int(sys.argv[2])
print(f"  passed    vy-client -> 10.77.0.2  (vy-lan, directly)        {direct / 1e6:10.1f} Mbit/s")
print(f"  tunnelled vy-client -> 10.88.0.10 (vy-vpn, agent's proxy)  {tunnel / 1e6:10.1f} Mbit/s")
print(f"  ratio tunnelled / passed: {tunnel / direct:.2f}" if direct else "  ratio: no direct figure")
EOF
