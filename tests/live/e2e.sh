#!/usr/bin/env bash
# The live bridge end to end: the plug-in between the real Linux stack and a
# real network, with real clients (curl, dig, ping) and real servers.
#
#   tests/live/e2e.sh [BUILD_DIR]      (default: build-rel; builds nothing)
#
# Brings up scripts/live-net.sh's network, starts vyraim-live and
# vyraim-agent in vy-client, runs the clients and prints PASS, FAIL or SKIP
# with what happened for each check. Exits non-zero on any FAIL; exits 0
# with a SKIP line where namespaces or TAP devices cannot be made. Every
# client has its time limit and the network goes on exit or interruption.
# Not -e: one failed check must not hide the others.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-rel}
case "$build" in
  /*) ;;
  *) build="$PWD/$build" ;;
esac
readonly live_bin="$build/tools/vyraim-live/vyraim-live"
readonly ctl_bin="$build/tools/vyraim-ctl/vyraim-ctl"
readonly agent_bin="$build/tools/vyraim-agent/vyraim-agent"
readonly table="$here/table.json"
readonly net="$root/scripts/live-net.sh"

readonly CLIENT=vy-client VPN=vy-vpn
readonly TAP=vytap0
readonly VPN_ADDR=10.88.0.10 LAN_SERVER=10.77.0.2 REJECTED=10.77.50.10 ONLINK=10.77.0.77
readonly CLIENT_ADDR=10.77.0.5 SPOOFED_MAC=00:00:00:00:00:05
readonly RESET_PORT=8081
# Below the client's ephemeral range, so that no other connection takes it.
readonly REUSED_PORT=31000
readonly READY_SECONDS=20

passed=0 failed=0 skipped=0
pass() { passed=$((passed + 1)); echo "PASS $1: $2"; }
fail() { failed=$((failed + 1)); echo "FAIL $1: $2"; }
skip() { skipped=$((skipped + 1)); echo "SKIP $1: $2"; }
detail() { echo "     $1"; }

summary() {
  echo "live e2e: PASS $passed, FAIL $failed, SKIP $skipped"
}

in_client() { ip netns exec "$CLIENT" "$@"; }

# --- what the machine must allow ---------------------------------------

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP live e2e: needs root to make network namespaces and TAP devices"
  exit 0
fi
# The namespaces' names are fixed: one run at a time on this machine, from
# whichever checkout (so the lock is not a file of the tree). It stays: a
# lock file removed races with its next user. No child keeps fd 9.
exec 9>>/run/vyraim-net.lock
if ! flock -w 300 9; then
  fail lock "another run held the network for 300 s"
  summary
  exit 1
fi

ip netns del vy-e2e-probe 2>/dev/null
if [ ! -c /dev/net/tun ] || ! ip netns add vy-e2e-probe 2>/dev/null; then
  echo "SKIP live e2e: this machine cannot make network namespaces or has no /dev/net/tun"
  exit 0
fi
if ! ip netns exec vy-e2e-probe ip tuntap add dev vyprobe0 mode tap 2>/dev/null; then
  ip netns del vy-e2e-probe
  echo "SKIP live e2e: this machine cannot make TAP devices"
  exit 0
fi
ip netns del vy-e2e-probe

missing=()
for tool in curl dig ping tshark dnsmasq ss flock timeout python3; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  fail tools "missing ${missing[*]} (scripts/setup.sh installs them)"
  summary
  exit 1
fi

run=$(mktemp -d /tmp/vy-e2e.XXXXXX)
readonly run
readonly live_dir="$run/live" pcap_dir="$run/pcap" net_dir="$run/net"
mkdir -p "$live_dir" "$pcap_dir"
chmod 0700 "$live_dir"
live_pid="" agent_pid="" slow_pid=""

# shellcheck source=../../scripts/lib/stop_pid.sh
. "$root/scripts/lib/stop_pid.sh"

# shellcheck disable=SC2317
cleanup() {
  trap - EXIT INT TERM
  stop_pid "$slow_pid" 2
  stop_pid "$agent_pid" 5
  stop_pid "$live_pid" 30
  "$net" down "$net_dir" >/dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT
trap 'echo "live e2e: interrupted"; exit 130' INT TERM

# Prints the logs when something failed, so a CI log tells why.
show_logs() {
  local f
  [ "$failed" -gt 0 ] || return 0
  for f in "$run/live.out" "$run/agent.out" "$net_dir/http-vpn.log" "$net_dir/http-lan.log" "$net_dir/dns.log"; do
    [ -s "$f" ] || continue
    echo "--- ${f#"$run"/} (last 40 lines)"
    tail -n 40 "$f"
  done
}

finish() {
  show_logs
  summary
  [ "$failed" -eq 0 ]
  exit
}

# Waits for a line in FILE that says PROCESS is ready, while PID lives.
wait_ready() {
  local file=$1 line=$2 pid=$3 i
  for ((i = 0; i < READY_SECONDS * 10; i++)); do
    grep -qF -- "$line" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Milliseconds since the epoch.
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Counts the frames of a pcap that a display filter selects.
pcap_count() {
  tshark -r "$1" -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE \
    -Y "$2" -T fields -e frame.number 2>/dev/null | grep -c . || true
}

# --- the network -------------------------------------------------------

"$net" down "$net_dir" >/dev/null 2>&1
if ! "$net" up "$net_dir" >"$run/net.out" 2>&1; then
  fail network "live-net.sh up failed: $(tail -n 3 "$run/net.out" | tr '\n' ' ')"
  finish
fi
pass network "three namespaces, vytap0 and vytapw, servers in vy-vpn and vy-lan"

body=$(ip netns exec "$VPN" curl -sS -m 3 "http://$VPN_ADDR/" 2>&1)
if [ "$body" = "vy-vpn: hello through the tunnel" ]; then
  pass vpn-http-local "the HTTP server answers inside vy-vpn"
else
  fail vpn-http-local "inside vy-vpn: $body"
fi

# The big answer's size as the DNS server sends it, to compare with what
# arrives through the plug-in.
big_local=$(ip netns exec "$VPN" dig +bufsize=4096 +time=2 +tries=1 "@$VPN_ADDR" big.vpn.test TXT 2>&1)
big_size=$(sed -n 's/^;; MSG SIZE  rcvd: \([0-9]*\)$/\1/p' <<<"$big_local")
if [ -n "$big_size" ] && [ "$big_size" -gt 2800 ]; then
  pass vpn-dns-local "big.vpn.test TXT is $big_size bytes inside vy-vpn"
else
  fail vpn-dns-local "big.vpn.test TXT inside vy-vpn: $(grep -E 'status|SIZE|timed out' <<<"$big_local" | tr '\n' ' ')"
  big_size=""
fi

# --- the bridge --------------------------------------------------------

all_bridge_checks=(bridge-ready vpn-only-through-agent agent-ready ctl-adapters http-tunnelled entry-open port-reuse lan-passed
  rejected dns dns-fragments ping-wrap arp-spoof reset-port reset-unknown ipv6-dns-drop entry-aged
  agent-stop bridge-stop rejected-not-on-wire pcap-checksums)
skip_rest() {
  local reason=$1 from=$2 seen=0 c
  for c in "${all_bridge_checks[@]}"; do
    [ "$c" = "$from" ] && seen=1
    [ "$seen" -eq 1 ] && skip "$c" "$reason"
  done
}

if [ ! -x "$live_bin" ]; then
  skip_rest "(not yet: ${live_bin#"$root"/} is not built)" bridge-ready
  finish
fi

ip netns exec "$CLIENT" stdbuf -oL -eL "$live_bin" --run-dir "$live_dir" \
  --adapter "$TAP,wire=vytapw,wire-netns=vy-lan" --pcap-dir "$pcap_dir" \
  </dev/null >"$run/live.out" 2>&1 9<&- &
live_pid=$!
if wait_ready "$run/live.out" "vyraim-live: ready" "$live_pid"; then
  pass bridge-ready "vyraim-live serves $live_dir/control.sock"
else
  fail bridge-ready "no 'vyraim-live: ready' within $READY_SECONDS s: $(tail -n 3 "$run/live.out" | tr '\n' ' ')"
  finish
fi

# Without the agent the plug-in passes everything, and the LAN has no way
# to the VPN side: the tunnelled server must be out of reach.
if in_client curl -sS -o /dev/null --connect-timeout 2 -m 3 "http://$VPN_ADDR/" >"$run/curl-none.out" 2>&1; then
  fail vpn-only-through-agent "10.88.0.10 answered without the agent"
else
  pass vpn-only-through-agent "without the agent: $(head -n 1 "$run/curl-none.out")"
fi

ctl() { in_client timeout 5 "$ctl_bin" --run-dir "$live_dir" "$@"; }

# The checks that need the agent and the control client.
agent_ran=""
agent_checks() {
  agent_ran=yes

  ip netns exec "$CLIENT" stdbuf -oL -eL "$agent_bin" --run-dir "$live_dir" --table "$table" --tunnel-netns "$VPN" \
    --reset-port "$RESET_PORT" </dev/null >"$run/agent.out" 2>&1 9<&- &
  agent_pid=$!
  if wait_ready "$run/agent.out" "agent: ready" "$agent_pid"; then
    pass agent-ready "the agent set the key and the table and serves"
  else
    fail agent-ready "no 'agent: ready' within $READY_SECONDS s: $(tail -n 3 "$run/agent.out" | tr '\n' ' ')"
    stop_pid "$agent_pid" 5
    agent_pid=""
    return
  fi

  if out=$(ctl adapters 2>&1) && grep -qF "$TAP" <<<"$out"; then
    pass ctl-adapters "vyraim-ctl adapters lists $TAP"
    while IFS= read -r l; do detail "$l"; done <<<"$out"
  else
    fail ctl-adapters "vyraim-ctl adapters: $(tr '\n' ' ' <<<"$out")"
  fi

  # A transfer kept open (1 MiB at 200 KiB/s) while the other checks run.
  ip netns exec "$CLIENT" curl -sS -o /dev/null -m 20 --limit-rate 200k -w '%{http_code} %{size_download}' \
    "http://$VPN_ADDR/slow.bin" </dev/null >"$run/slow.out" 2>&1 9<&- &
  slow_pid=$!

  logged=$(grep -c . "$net_dir/http-vpn.log")
  body=$(in_client curl -sS -m 5 "http://$VPN_ADDR/" 2>&1)
  vpn_addrs=$(ip -n "$VPN" -4 -o addr show | awk '{print $4}' | cut -d/ -f1)
  seen_by=$(tail -n +"$((logged + 1))" "$net_dir/http-vpn.log" | grep -F '"GET / HTTP' | tail -n 1 | awk '{print $1}')
  if [ "$body" != "vy-vpn: hello through the tunnel" ]; then
    fail http-tunnelled "curl http://$VPN_ADDR/: $body"
  elif [ -z "$seen_by" ] || [ "$seen_by" = "$CLIENT_ADDR" ] || ! grep -qxF -- "$seen_by" <<<"$vpn_addrs"; then
    fail http-tunnelled "the page came, but the server saw the client as '$seen_by', not an address of vy-vpn"
  else
    pass http-tunnelled "tunnelled: curl got the page; the server saw the client as $seen_by (the agent's tunnel side)"
  fi

  # The transfer's port on the client, to tell its record from the others.
  slow_port=""
  for ((i = 0; i < 50 && ${#slow_port} == 0; i++)); do
    slow_port=$(ip netns exec "$CLIENT" ss -Htn state established "dst $VPN_ADDR:80" | awk '{print $3}' | sed -n 's/.*:\([0-9]*\)$/\1/p' | head -n 1)
    [ -n "$slow_port" ] || sleep 0.1
  done
  entry=""
  for ((i = 0; i < 50 && ${#slow_port} > 0; i++)); do
    entry=$(ctl entries "$TAP" 2>&1 | grep -F "$VPN_ADDR" | grep -wF -- "$slow_port" | head -n 1)
    [ -n "$entry" ] && break
    kill -0 "$slow_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$entry" ]; then
    pass entry-open "while the transfer is open, vyraim-ctl entries $TAP shows: $entry"
  else
    fail entry-open "no record for $CLIENT_ADDR:${slow_port:-?} > $VPN_ADDR:80 in vyraim-ctl entries $TAP: $(ctl entries "$TAP" 2>&1 | head -n 5 | tr '\n' ' ')"
  fi

  # One source port three times in a row: the second and third come back
  # on the first's record while it ages closed, with no new announcement.
  out=$(in_client timeout 15 python3 "$here/reuse_port.py" "$VPN_ADDR" 80 "$REUSED_PORT" 3 2>&1)
  rc=$?
  reconnected=$(grep -c 'reconnected)' "$run/agent.out")
  if [ "$rc" -eq 0 ]; then
    pass port-reuse "source port $REUSED_PORT three times: the page each time ($reconnected reused records reconnected)"
  else
    fail port-reuse "source port $REUSED_PORT three times: $(tr '\n' ' ' <<<"$out")"
  fi

  body=$(in_client curl -sS -m 5 "http://$LAN_SERVER/" 2>&1)
  seen_by=$(grep -F '"GET / HTTP' "$net_dir/http-lan.log" | tail -n 1 | awk '{print $1}')
  if [ "$body" = "vy-lan: hello on the LAN" ] && [ "$seen_by" = "$CLIENT_ADDR" ]; then
    pass lan-passed "passed: curl http://$LAN_SERVER/ went directly; the server saw $seen_by"
  else
    fail lan-passed "curl http://$LAN_SERVER/: '$body', the server saw '$seen_by'"
  fi

  # A rejected destination's SYN is dropped: curl gives up at its connect
  # time limit or sooner, and the wire never sees the SYN (checked below).
  start=$(now_ms)
  if in_client curl -sS -o /dev/null --connect-timeout 2 -m 3 "http://$REJECTED/" >"$run/curl-rej.out" 2>&1; then
    fail rejected "curl http://$REJECTED/ succeeded"
  else
    pass rejected "rejected: curl http://$REJECTED/ failed after $(($(now_ms) - start)) ms: $(head -n 1 "$run/curl-rej.out")"
  fi

  answer=$(in_client dig +time=2 +tries=1 +short "@$VPN_ADDR" www.vpn.test 2>&1)
  if [ "$answer" = "$VPN_ADDR" ]; then
    pass dns "tunnelled: dig @$VPN_ADDR www.vpn.test answered $answer"
    record=$(ctl entries "$TAP" 2>/dev/null | grep -F "$VPN_ADDR" | grep -w 53 | head -n 1)
    [ -z "$record" ] || detail "record: $record"
  else
    fail dns "dig @$VPN_ADDR www.vpn.test: $(tr '\n' ' ' <<<"$answer")"
  fi

  big=$(in_client dig +bufsize=4096 +time=2 +tries=1 "@$VPN_ADDR" big.vpn.test TXT 2>&1)
  size=$(sed -n 's/^;; MSG SIZE  rcvd: \([0-9]*\)$/\1/p' <<<"$big")
  strings=$(grep -E '^big\.vpn\.test\.' <<<"$big" | grep -o '"[0-9]*x*"' | grep -c . || true)
  if [ -n "$big_size" ] && [ "$size" = "$big_size" ] && [ "$strings" -eq 12 ] && ! grep -q 'flags:.* tc' <<<"$big"; then
    pass dns-fragments "big.vpn.test TXT arrived whole: $size bytes, $strings strings"
  else
    fail dns-fragments "big.vpn.test TXT: size '$size' (sent $big_size), $strings strings: $(grep -E 'status|timed out|flags' <<<"$big" | tr '\n' ' ')"
  fi

  out=$(in_client ping -c 3 -i 0.2 -W 2 -w 6 "$VPN_ADDR" 2>&1)
  if grep -q ' 3 received' <<<"$out"; then
    pass ping-wrap "tunnelled (ICMP wrapped for the agent): ping $VPN_ADDR: $(grep -F 'received' <<<"$out")"
  else
    fail ping-wrap "ping $VPN_ADDR: $(grep -E 'received|unreachable' <<<"$out" | head -n 2 | tr '\n' ' ')"
  fi

  in_client ping -c 1 -W 2 "$ONLINK" >/dev/null 2>&1 || true
  neigh=""
  for ((i = 0; i < 30; i++)); do
    neigh=$(ip -n "$CLIENT" neigh show "$ONLINK" dev "$TAP")
    grep -qF "lladdr $SPOOFED_MAC" <<<"$neigh" && break
    sleep 0.1
  done
  if grep -qF "lladdr $SPOOFED_MAC" <<<"$neigh"; then
    pass arp-spoof "answered by the plug-in after the agent's probe answer: ip neigh in vy-client: $neigh"
  else
    fail arp-spoof "ip neigh in vy-client for $ONLINK: '${neigh:-nothing}', expected $SPOOFED_MAC"
  fi

  start=$(now_ms)
  if in_client curl -sS -o /dev/null --connect-timeout 3 -m 4 "http://$VPN_ADDR:$RESET_PORT/" >"$run/curl-reset.out" 2>&1; then
    fail reset-port "curl to port $RESET_PORT succeeded"
  else
    took=$(($(now_ms) - start))
    if [ "$took" -lt 1500 ]; then
      pass reset-port "the agent reset the pending connection: curl failed after $took ms: $(head -n 1 "$run/curl-reset.out")"
    else
      fail reset-port "curl to port $RESET_PORT failed only after $took ms: $(head -n 1 "$run/curl-reset.out")"
    fi
  fi

  if out=$(in_client timeout 5 python3 "$here/unknown_segment.py" "$TAP" "$VPN_ADDR" 80 2 2>&1); then
    pass reset-unknown "a data segment no connection owns: $out"
  else
    fail reset-unknown "a data segment no connection owns (table asks for resets): $out"
  fi

  # IPv6 DNS: a query to the LAN's IPv6 address while dropping is off, and
  # another once it is on, told apart by their names in the pcaps (below).
  ipv6_checked=""
  ctl ipv6-dns-drop off >"$run/ctl-v6.out" 2>&1
  rc=$?
  if ! ip -n "$CLIENT" -6 addr show dev "$TAP" | grep -qF fd77::5; then
    skip ipv6-dns-drop "(this kernel has no IPv6)"
  elif [ "$rc" -eq 2 ]; then
    skip ipv6-dns-drop "(not yet: vyraim-ctl has no ipv6-dns-drop command)"
  elif [ "$rc" -ne 0 ]; then
    fail ipv6-dns-drop "vyraim-ctl ipv6-dns-drop off: exit $rc: $(head -n 1 "$run/ctl-v6.out")"
  else
    in_client dig -6 +time=1 +tries=1 @fd77::1 off.vpn.test >/dev/null 2>&1
    if ctl ipv6-dns-drop on >"$run/ctl-v6.out" 2>&1; then
      in_client dig -6 +time=1 +tries=1 @fd77::1 on.vpn.test >/dev/null 2>&1
      ipv6_checked=yes
    else
      fail ipv6-dns-drop "vyraim-ctl ipv6-dns-drop on: $(head -n 1 "$run/ctl-v6.out")"
    fi
  fi

  # The open transfer ends; its record is closed and ages out.
  wait "$slow_pid"
  slow_pid=""
  slow=$(tr "\n" " " <"$run/slow.out" | sed "s/ *$//")
  gone=0
  for ((i = 0; i < 150; i++)); do
    if ! ctl entries "$TAP" 2>/dev/null | grep -F "$VPN_ADDR" | grep -qwF -- "${slow_port:-none}"; then
      gone=1
      break
    fi
    sleep 0.1
  done
  if [ "$slow" = "200 1048576" ] && [ "$gone" -eq 1 ]; then
    pass entry-aged "the 1 MiB transfer ended whole and its record aged out"
  else
    fail entry-aged "transfer: '$slow'; record gone within 15 s: $([ "$gone" -eq 1 ] && echo yes || echo no)"
  fi

  kill -TERM "$agent_pid" 2>/dev/null
  timeout 10 tail --pid="$agent_pid" -f /dev/null
  if kill -0 "$agent_pid" 2>/dev/null; then
    fail agent-stop "the agent did not stop within 10 s of SIGTERM"
  else
    wait "$agent_pid"
    rc=$?
    if [ "$rc" -eq 0 ]; then
      pass agent-stop "the agent stopped on SIGTERM (exit 0)"
    else
      fail agent-stop "the agent ended with exit $rc"
    fi
  fi
  agent_pid=""
}

agent_check_names=(agent-ready ctl-adapters http-tunnelled entry-open port-reuse lan-passed rejected dns dns-fragments
  ping-wrap arp-spoof reset-port reset-unknown ipv6-dns-drop entry-aged agent-stop rejected-not-on-wire)
if [ -x "$ctl_bin" ] && [ -x "$agent_bin" ]; then
  agent_checks
else
  reason="(not yet: $([ -x "$ctl_bin" ] || echo "vyraim-ctl ")$([ -x "$agent_bin" ] || echo "vyraim-agent ")not built)"
  for c in "${agent_check_names[@]}"; do skip "$c" "$reason"; done
fi

# --- the stop ----------------------------------------------------------

kill -TERM "$live_pid" 2>/dev/null
# The unload's pauses run on the real clock.
timeout 30 tail --pid="$live_pid" -f /dev/null
if kill -0 "$live_pid" 2>/dev/null; then
  fail bridge-stop "vyraim-live did not stop within 30 s of SIGTERM"
else
  wait "$live_pid"
  rc=$?
  stopped=$(grep -F 'vyraim-live: stopped' "$run/live.out" | tail -n 1)
  if [ "$rc" -eq 0 ] && grep -qF 'pools whole: yes; ledger whole: yes' <<<"$stopped"; then
    pass bridge-stop "$stopped"
  else
    fail bridge-stop "exit $rc: ${stopped:-no stop line}"
  fi
fi
live_pid=""

sent="$pcap_dir/$TAP-sent.pcap" wire_out="$pcap_dir/$TAP-wire-out.pcap"
if [ -z "$agent_ran" ]; then
  :
elif [ -f "$sent" ] && [ -f "$wire_out" ]; then
  syn="tcp.flags.syn==1 && tcp.flags.ack==0 && ip.dst==$REJECTED"
  n_sent=$(pcap_count "$sent" "$syn")
  n_wire=$(pcap_count "$wire_out" "$syn")
  if [ "$n_sent" -gt 0 ] && [ "$n_wire" -eq 0 ]; then
    pass rejected-not-on-wire "$n_sent SYNs to $REJECTED sent by the stack, none on the wire"
  else
    fail rejected-not-on-wire "SYNs to $REJECTED: $n_sent sent by the stack, $n_wire on the wire"
  fi
else
  fail rejected-not-on-wire "no $TAP-sent.pcap or $TAP-wire-out.pcap in the pcap directory"
fi

if [ -n "${ipv6_checked:-}" ]; then
  q='ipv6 && udp.dstport==53 && dns.qry.name=='
  off_sent=$(pcap_count "$sent" "${q}\"off.vpn.test\"") off_wire=$(pcap_count "$wire_out" "${q}\"off.vpn.test\"")
  on_sent=$(pcap_count "$sent" "${q}\"on.vpn.test\"") on_wire=$(pcap_count "$wire_out" "${q}\"on.vpn.test\"")
  if [ "$off_sent" -gt 0 ] && [ "$off_wire" -gt 0 ] && [ "$on_sent" -gt 0 ] && [ "$on_wire" -eq 0 ]; then
    pass ipv6-dns-drop "dropping off: the IPv6 query went out; on: the stack sent $on_sent, the wire saw none"
  else
    fail ipv6-dns-drop "IPv6 queries sent/on the wire: off $off_sent/$off_wire, on $on_sent/$on_wire"
  fi
fi

# Every pcap the bridge wrote, read with tshark's checksum checks on: the
# count of good and bad IPv4, TCP and UDP checksums of each file.
pcaps=("$pcap_dir"/*.pcap)
if [ ! -e "${pcaps[0]}" ]; then
  fail pcap-checksums "vyraim-live wrote no pcap file"
else
  verdicts=() bad_total=0 unreadable=0
  for f in "${pcaps[@]}"; do
    if ! fields=$(tshark -r "$f" -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE \
      -T fields -E aggregator=, -e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status 2>"$run/tshark.err"); then
      verdicts+=("$(basename "$f"): unreadable: $(head -n 1 "$run/tshark.err")")
      unreadable=$((unreadable + 1))
      continue
    fi
    # Status 0 is bad, 1 good; several values in a field (an ICMP error's
    # inner header) are separated by commas.
    line=$(printf '%s' "$fields" | awk -F'\t' '
      { frames++
        for (i = 1; i <= 3; i++) { n = split($i, v, ","); for (j = 1; j <= n; j++) { if (v[j] == "1") good[i]++; if (v[j] == "0") bad[i]++ } } }
      END { printf "%d frames; IPv4 %d good %d bad; TCP %d good %d bad; UDP %d good %d bad; %d\n",
            frames, good[1], bad[1], good[2], bad[2], good[3], bad[3], bad[1] + bad[2] + bad[3] }')
    bad_total=$((bad_total + ${line##*; }))
    verdicts+=("$(basename "$f"): ${line%; *}")
  done
  frags=$(pcap_count "$sent" "ip.flags.mf==1 || ip.frag_offset>0")
  if [ "$bad_total" -eq 0 ] && [ "$unreadable" -eq 0 ]; then
    pass pcap-checksums "tshark finds no bad IPv4, TCP or UDP checksum in ${#pcaps[@]} files ($frags IPv4 fragments among the stack's sends)"
  else
    fail pcap-checksums "tshark: $bad_total bad checksums, $unreadable files unreadable"
  fi
  for v in "${verdicts[@]}"; do detail "$v"; done
fi

finish
