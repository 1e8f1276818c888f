#!/usr/bin/env bash
# The live bridge's network: three namespaces and the servers in them.
#
#   scripts/live-net.sh up [RUN_DIR]     build it (fails if it is already there)
#   scripts/live-net.sh down [RUN_DIR]   remove it; nothing there is no fault
#
# vy-client  vytap0 10.77.0.5/24, MAC 02:00:00:00:00:05, default via 10.77.0.1;
#            the plug-in's stack TAP: vyraim-live, the agent and the clients run here
#            and fd77::5/64
# vy-lan     vytapw 10.77.0.1/24 (the gateway) and 10.77.0.2/24 (the LAN server),
#            fd77::1/64
# vy-vpn     10.88.0.10: HTTP on 80, DNS on 53; reached only through the agent
#
# The servers' pid files and logs go to RUN_DIR (default /run/vyraim-net).
# Everything stays inside the namespaces: no route leads out of them.
set -euo pipefail

readonly CLIENT=vy-client LAN=vy-lan VPN=vy-vpn
readonly TAP=vytap0 WIRE=vytapw
readonly CLIENT_MAC=02:00:00:00:00:05
readonly VPN_ADDR=10.88.0.10 LAN_SERVER=10.77.0.2
# The big TXT answer: twelve strings of 242 bytes, about 3000 bytes in all,
# so that it leaves the client's 1500-byte link only as IPv4 fragments.
readonly BIG_STRINGS=12 BIG_STRING_LEN=240

usage() {
  echo "usage: $0 up|down [RUN_DIR]" >&2
  exit 2
}

if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
action=$1
run_dir=${2:-/run/vyraim-net}
case "$run_dir" in
  /*) ;;
  *) run_dir="$PWD/$run_dir" ;;
esac

python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)

ns_exists() {
  ip netns list | awk '{print $1}' | grep -qx -- "$1"
}

# Stops the process of a pid file, if it is still the one we started.
stop_pidfile() {
  local file=$1 pid i
  [ -f "$file" ] || return 0
  pid=$(cat "$file" 2>/dev/null || true)
  rm -f "$file"
  [[ "$pid" =~ ^[0-9]+$ ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

down() {
  local f ns
  if [ -d "$run_dir" ]; then
    for f in "$run_dir"/*.pid; do
      [ -e "$f" ] || continue
      stop_pidfile "$f"
    done
  fi
  for ns in "$CLIENT" "$LAN" "$VPN"; do
    if ns_exists "$ns"; then
      ip netns del "$ns"
    fi
  done
  if [ -d "$run_dir" ]; then
    rm -rf "$run_dir/www-vpn" "$run_dir/www-lan"
    rm -f "$run_dir/http-vpn.log" "$run_dir/http-lan.log" "$run_dir/dns.log" "$run_dir/dns.out"
    rmdir "$run_dir" 2>/dev/null || true
  fi
}

# Waits until something listens on ADDR:PORT (tcp or udp) in NS.
wait_listening() {
  local ns=$1 proto=$2 addr=$3 port=$4 i flag=-ltn
  [ "$proto" = udp ] && flag=-lun
  for ((i = 0; i < 100; i++)); do
    if ip netns exec "$ns" ss -H "$flag" "src $addr:$port" 2>/dev/null | grep -q .; then
      return 0
    fi
    sleep 0.1
  done
  echo "live-net: nothing listens on $addr:$port ($proto) in $ns" >&2
  return 1
}

# Starts a command in NS in the background, its output in LOG, its pid in PIDFILE.
start_bg() {
  local ns=$1 log=$2 pidfile=$3
  shift 3
  # Not fd 9: the callers hold their lock on the network there.
  ip netns exec "$ns" "$@" </dev/null >"$log" 2>&1 9<&- &
  echo "$!" >"$pidfile"
}

up() {
  local ns
  for ns in "$CLIENT" "$LAN" "$VPN"; do
    if ns_exists "$ns"; then
      echo "live-net: namespace $ns exists already; run '$0 down' first" >&2
      exit 1
    fi
  done
  mkdir -p "$run_dir"
  chmod 0755 "$run_dir"

  for ns in "$CLIENT" "$LAN" "$VPN"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done

  # The client: the stack TAP. Its link shows NO-CARRIER until vyraim-live
  # attaches; the routes go in all the same.
  ip netns exec "$CLIENT" ip tuntap add dev "$TAP" mode tap
  ip -n "$CLIENT" link set "$TAP" address "$CLIENT_MAC" mtu 1500
  ip -n "$CLIENT" addr add 10.77.0.5/24 dev "$TAP"
  ip -n "$CLIENT" link set "$TAP" up
  ip -n "$CLIENT" route add default via 10.77.0.1 dev "$TAP" onlink
  # IPv6 only on the link, for DNS queries the plug-in may be told to drop
  # (where the kernel has IPv6).
  if [ -d /proc/sys/net/ipv6 ]; then ip -n "$CLIENT" addr add fd77::5/64 dev "$TAP" nodad; fi

  # The LAN: the wire TAP is the gateway and the LAN server at once.
  ip netns exec "$LAN" ip tuntap add dev "$WIRE" mode tap
  ip -n "$LAN" link set "$WIRE" mtu 1500
  ip -n "$LAN" addr add 10.77.0.1/24 dev "$WIRE"
  ip -n "$LAN" addr add "$LAN_SERVER/24" dev "$WIRE"
  if [ -d /proc/sys/net/ipv6 ]; then ip -n "$LAN" addr add fd77::1/64 dev "$WIRE" nodad; fi
  ip -n "$LAN" link set "$WIRE" up

  # The VPN side: its servers' address on the loopback (a dummy device
  # needs a module that not every kernel has), so the agent's sockets made
  # in this namespace reach them and nothing else does.
  ip -n "$VPN" addr add "$VPN_ADDR/32" dev lo

  # Content: a small page, and a larger file for a transfer kept open.
  mkdir -p "$run_dir/www-vpn" "$run_dir/www-lan"
  echo "vy-vpn: hello through the tunnel" >"$run_dir/www-vpn/index.html"
  head -c 1048576 /dev/zero >"$run_dir/www-vpn/slow.bin"
  echo "vy-lan: hello on the LAN" >"$run_dir/www-lan/index.html"

  start_bg "$VPN" "$run_dir/http-vpn.log" "$run_dir/http-vpn.pid" \
    "$python" -u -m http.server 80 --bind "$VPN_ADDR" --directory "$run_dir/www-vpn"
  start_bg "$LAN" "$run_dir/http-lan.log" "$run_dir/http-lan.pid" \
    "$python" -u -m http.server 80 --bind "$LAN_SERVER" --directory "$run_dir/www-lan"

  local big="big.vpn.test" chunk i
  chunk=$(head -c "$BIG_STRING_LEN" /dev/zero | tr '\0' 'x')
  for ((i = 10; i < 10 + BIG_STRINGS; i++)); do big+=",$i$chunk"; done
  # In the foreground (-k) so that its pid is the one in the file.
  start_bg "$VPN" "$run_dir/dns.out" "$run_dir/dns.pid" \
    dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --listen-address="$VPN_ADDR" --port=53 --user=root \
    --edns-packet-max=4096 --host-record="www.vpn.test,$VPN_ADDR" --txt-record="$big" \
    --log-queries --log-facility="$run_dir/dns.log"

  wait_listening "$VPN" tcp "$VPN_ADDR" 80
  wait_listening "$LAN" tcp "$LAN_SERVER" 80
  wait_listening "$VPN" udp "$VPN_ADDR" 53
  echo "live-net: up (run dir $run_dir)"
}

case "$action" in
  up)
    # A half-built network goes again.
    trap 'down' ERR
    up
    trap - ERR
    ;;
  down)
    down
    echo "live-net: down"
    ;;
  *) usage ;;
esac
