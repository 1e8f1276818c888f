#!/usr/bin/env bash
# A soak of the live bridge, run by hand as root (not one of the tests):
# builds the tools (Release, build-rel), brings up scripts/live-net.sh's
# network, starts vyraim-live and vyraim-agent, and for the given time runs
# real traffic through the plug-in while the table is replaced and the links
# flap:
#
#   scripts/soak.sh [--minutes N] [--build-dir DIR]     (default: 10 minutes, build-rel)
#
# - short curl connections, tunnelled (10.88.0.10) and passed (10.77.0.2),
#   and now and then one to the rejected 10.77.50.10 and the agent's reset
#   port, which must fail;
# - a bulk transfer (32 MiB) back to back, tunnelled and passed in turn;
# - DNS through the tunnel, the small answer and the 3000-byte TXT;
# - pings, tunnelled (wrapped for the agent) and passed;
# - ARP: the neighbour cache flushed, then 10.77.0.77 probed (the plug-in
#   answers for it after the agent's probe answer) and the gateway resolved;
# - the table set every 15 s through vyraim-ctl, in turn clearing the
#   connection records and keeping them (keep_state);
# - every 30 s a link flap, vytap0 (the adapter's stack side) and vytapw
#   (its wire) in turn: down for a second, then up (vytap0's default route
#   back).
#
# At the end it prints the figures and exits non-zero when one fails:
# requests made and failed by kind (a failure that overlaps a flap or a
# clearing table set, with a few seconds' grace, is excused; any other
# fails the run); the bridge's memory (RSS after the warm-up against the
# end; RSS may not grow by more than 10% + 4 MiB) and its threads and
# descriptors; the host's and the kernel's counters (SIGUSR1) with no
# traffic at the start and at the end, which must be equal; the control
# client's and the agent's exit statuses; and the bridge's stop report
# (every packet, buffer, memory and ledger block back, exit 0).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$PWD

minutes=10
build="build-rel"
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=${2:-}; shift 2 ;;
    --build-dir) build=${2:-}; shift 2 ;;
    *) echo "usage: $0 [--minutes N] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ] || [ "$minutes" -gt 600 ]; then
  echo "soak: --minutes takes 1 to 600" >&2
  exit 2
fi
case "$build" in
  /*) ;;
  *) build="$root/$build" ;;
esac
readonly live_bin="$build/tools/vyraim-live/vyraim-live"
readonly ctl_bin="$build/tools/vyraim-ctl/vyraim-ctl"
readonly agent_bin="$build/tools/vyraim-agent/vyraim-agent"
readonly net="$root/scripts/live-net.sh"
readonly table="$root/tests/live/table.json"

readonly CLIENT=vy-client LAN=vy-lan VPN=vy-vpn TAP=vytap0 WIRE=vytapw
readonly VPN_ADDR=10.88.0.10 LAN_SERVER=10.77.0.2 GATEWAY=10.77.0.1 REJECTED=10.77.50.10 ONLINK=10.77.0.77
readonly SPOOFED_MAC=00:00:00:00:00:05 RESET_PORT=8081
readonly BULK_BYTES=33554432
readonly TABLE_EVERY=15 FLAP_EVERY=30 FLAP_DOWN=1 SAMPLE_EVERY=5
# A failure this close to a disruption is the disruption's.
readonly GRACE_MS=5000
readonly RSS_GROWTH_PERCENT=10 RSS_GROWTH_KIB=4096

if [ "$(id -u)" -ne 0 ]; then
  echo "soak: run as root (it makes network namespaces and TAP devices)" >&2
  exit 1
fi
missing=()
for tool in cmake ninja curl dig ping ip dnsmasq ss flock timeout python3 stdbuf; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "soak: missing ${missing[*]} (scripts/setup.sh installs them)" >&2
  exit 1
fi

log=$(mktemp /tmp/vy-soak-build.XXXXXX)
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
echo "soak: building vyraim-live vyraim-ctl vyraim-agent (Release) in ${build#"$root"/}"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 ||
  ! cmake --build "$build" -j "$jobs" --target vyraim-live vyraim-ctl vyraim-agent >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  rm -f "$log"
  echo "soak: the build failed" >&2
  exit 1
fi
rm -f "$log"

# The namespaces' names are fixed: one live run at a time on this machine,
# the same lock as the end-to-end test's. No child keeps fd 9.
exec 9>>/run/vyraim-net.lock
echo "soak: waiting for the network lock (/run/vyraim-net.lock)"
if ! flock -w 900 9; then
  echo "soak: another run held the network for 900 s" >&2
  exit 1
fi

run=$(mktemp -d /tmp/vy-soak.XXXXXX)
readonly run
readonly live_dir="$run/live" net_dir="$run/net" logs="$run/logs"
mkdir -p "$live_dir" "$logs"
chmod 0700 "$live_dir"
live_pid="" agent_pid=""
workers=()

# shellcheck source=lib/stop_pid.sh
. "$root/scripts/lib/stop_pid.sh"

# shellcheck disable=SC2317  # called from the EXIT trap
cleanup() {
  trap - EXIT INT TERM
  local pid
  touch "$run/stop" 2>/dev/null
  for pid in "${workers[@]}"; do stop_pid "$pid" 5; done
  stop_pid "$agent_pid" 5
  stop_pid "$live_pid" 30
  ip -n "$CLIENT" link set "$TAP" up 2>/dev/null
  [ -z "${KEEP:-}" ] || cp "$net_dir"/*.log "$run/" 2>/dev/null
  "$net" down "$net_dir" >/dev/null 2>&1 || true
  if [ -n "${KEEP:-}" ]; then echo "soak: logs kept in $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT
trap 'echo "soak: interrupted"; exit 130' INT TERM

# Not for a process whose pid is kept: a function in the background is a subshell.
in_client() { ip netns exec "$CLIENT" "$@"; }
ctl() { in_client timeout 15 "$ctl_bin" --run-dir "$live_dir" "$@"; }
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

wait_line() {
  local file=$1 line=$2 pid=$3 i
  for ((i = 0; i < 200; i++)); do
    grep -qF -- "$line" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "soak: no '$line' in ${file#"$run"/}:" >&2
  tail -n 5 "$file" >&2
  exit 1
}

# The bridge's counters line (SIGUSR1), the Nth since the start.
counters() {
  local before i
  before=$(grep -c 'vyraim-live: counters:' "$run/live.out")
  kill -USR1 "$live_pid" 2>/dev/null || return 1
  for ((i = 0; i < 50; i++)); do
    if [ "$(grep -c 'vyraim-live: counters:' "$run/live.out")" -gt "$before" ]; then
      grep 'vyraim-live: counters:' "$run/live.out" | tail -n 1 | sed 's/^vyraim-live: counters: //'
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# Waits (up to 60 s) until the plug-in holds no connection record, so that
# the counters are taken with nothing in flight.
wait_quiet() {
  local i entries
  for ((i = 0; i < 120; i++)); do
    entries=$(ctl --json stats 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["entries"])' 2>/dev/null)
    [ "$entries" = 0 ] && return 0
    sleep 0.5
  done
  echo "soak: the connection records did not age out within 60 s (last: ${entries:-?})" >&2
  return 1
}

# --- the network, the bridge and the agent ------------------------------

"$net" down "$net_dir" >/dev/null 2>&1
if ! "$net" up "$net_dir" >"$run/net.out" 2>&1; then
  echo "soak: live-net.sh up failed:" >&2
  tail -n 5 "$run/net.out" >&2
  exit 1
fi
head -c "$BULK_BYTES" /dev/urandom >"$net_dir/www-vpn/bulk.bin"
cp "$net_dir/www-vpn/bulk.bin" "$net_dir/www-lan/bulk.bin"
big_size=$(ip netns exec "$VPN" dig +bufsize=4096 +time=2 +tries=1 "@$VPN_ADDR" big.vpn.test TXT |
  sed -n 's/^;; MSG SIZE  rcvd: \([0-9]*\)$/\1/p')
if [ -z "$big_size" ]; then
  echo "soak: big.vpn.test does not answer inside vy-vpn" >&2
  exit 1
fi

ip netns exec "$CLIENT" stdbuf -oL -eL "$live_bin" --run-dir "$live_dir" --adapter "$TAP,wire=$WIRE,wire-netns=$LAN" \
  </dev/null >"$run/live.out" 2>&1 9<&- &
live_pid=$!
wait_line "$run/live.out" "vyraim-live: ready" "$live_pid"
ip netns exec "$CLIENT" stdbuf -oL -eL "$agent_bin" --run-dir "$live_dir" --table "$table" --tunnel-netns "$VPN" \
  --reset-port "$RESET_PORT" </dev/null >"$run/agent.out" 2>&1 9<&- &
agent_pid=$!
wait_line "$run/agent.out" "agent: ready" "$agent_pid"

# Two tables with the agent's rows: one clears the connection records when
# set, the other keeps them.
python3 - "$table" "$run/table-clear.json" "$run/table-keep.json" <<'EOF'
import json, sys
table = json.load(open(sys.argv[1]))
json.dump(table, open(sys.argv[2], "w"))
table["keep_state"] = True
json.dump(table, open(sys.argv[3], "w"))
EOF

quiet_start=$(counters) || { echo "soak: no counters line from vyraim-live" >&2; exit 1; }
start_ms=$(now_ms)
end_ms=$((start_ms + minutes * 60000))
warm_ms=$((start_ms + (minutes * 60000 / 5 < 60000 ? minutes * 60000 / 5 : 60000)))
echo "soak: $minutes min of traffic from $(date -u +%H:%M:%S) UTC (warm-up $(((warm_ms - start_ms) / 1000)) s); bridge pid $live_pid"

# --- the traffic ---------------------------------------------------------
# Each worker appends "KIND ok|fail START_MS END_MS DETAIL" to its own log
# until the end or the stop file.

running() { [ ! -e "$run/stop" ] && [ "$(now_ms)" -lt "$end_ms" ]; }
record() { echo "$1 $2 $3 $(now_ms) ${4:-}" >>"$5"; }

# Short HTTP connections to URL, ok on a 200 with the page. A failure is
# recorded with the reason the connect gave (curl's own line hides it).
web_worker() {
  local kind=$1 url=$2 want=$3 out=$logs/$1.$4 err=$run/curl-$1.$4 t body why
  while running; do
    t=$(now_ms)
    body=$(in_client curl -v -sS --connect-timeout 3 -m 5 "$url" 2>"$err")
    if [ "$body" = "$want" ]; then
      record "$kind" ok "$t" "" "$out"
    else
      why=$(grep -m1 -E '^\* (connect to|Immediate connect fail)' "$err" || true)
      record "$kind" fail "$t" "$(head -c 200 <<<"$body$(grep -m1 '^curl:' "$err")${why:+ ($why)}" | tr '\n ' '_')" "$out"
    fi
  done
}

bulk_worker() {
  local out=$logs/bulk t got kind url i=0
  while running; do
    if ((i++ % 2 == 0)); then kind=bulk-tunnel url="http://$VPN_ADDR/bulk.bin"; else kind=bulk-lan url="http://$LAN_SERVER/bulk.bin"; fi
    t=$(now_ms)
    got=$(in_client curl -sS -o /dev/null --connect-timeout 3 -m 60 -w '%{http_code} %{size_download}' "$url" 2>&1)
    if [ "$got" = "200 $BULK_BYTES" ]; then record "$kind" ok "$t" "" "$out"; else record "$kind" fail "$t" "$(tr '\n ' '_' <<<"$got")" "$out"; fi
  done
}

dns_worker() {
  local out=$logs/dns t got size
  while running; do
    t=$(now_ms)
    got=$(in_client dig +time=2 +tries=1 +short "@$VPN_ADDR" www.vpn.test 2>&1)
    if [ "$got" = "$VPN_ADDR" ]; then record dns ok "$t" "" "$out"; else record dns fail "$t" "$(tr '\n ' '_' <<<"$got")" "$out"; fi
    t=$(now_ms)
    got=$(in_client dig +bufsize=4096 +time=2 +tries=1 "@$VPN_ADDR" big.vpn.test TXT 2>&1)
    size=$(sed -n 's/^;; MSG SIZE  rcvd: \([0-9]*\)$/\1/p' <<<"$got")
    if [ "$size" = "$big_size" ] && ! grep -q 'flags:.* tc' <<<"$got"; then
      record dns-big ok "$t" "" "$out"
    else
      record dns-big fail "$t" "size_${size:-none}" "$out"
    fi
    sleep 0.1
  done
}

# Five echoes each; ok when all five came back.
ping_worker() {
  local out=$logs/ping t got addr kind i=0
  while running; do
    if ((i++ % 2 == 0)); then kind=ping-tunnel addr=$VPN_ADDR; else kind=ping-lan addr=$LAN_SERVER; fi
    t=$(now_ms)
    got=$(in_client ping -c 5 -i 0.2 -W 1 -w 4 "$addr" 2>&1 | grep -F 'received')
    if grep -q ' 5 received' <<<"$got"; then record "$kind" ok "$t" "" "$out"; else record "$kind" fail "$t" "$(tr ' ' '_' <<<"$got")" "$out"; fi
  done
}

# The neighbour cache flushed, then the spoofed on-link address resolved
# through the agent's probe and the gateway through the wire.
arp_worker() {
  local out=$logs/arp t neigh i
  while running; do
    ip -n "$CLIENT" neigh flush dev "$TAP" 2>/dev/null
    t=$(now_ms)
    in_client ping -c 1 -W 1 "$ONLINK" >/dev/null 2>&1
    neigh=""
    for ((i = 0; i < 20; i++)); do
      neigh=$(ip -n "$CLIENT" neigh show "$ONLINK" dev "$TAP")
      grep -qF "lladdr $SPOOFED_MAC" <<<"$neigh" && break
      sleep 0.1
    done
    if grep -qF "lladdr $SPOOFED_MAC" <<<"$neigh"; then record arp-probe ok "$t" "" "$out"; else record arp-probe fail "$t" "$(tr ' ' '_' <<<"${neigh:-none}")" "$out"; fi
    t=$(now_ms)
    if in_client ping -c 1 -W 2 "$GATEWAY" >/dev/null 2>&1 &&
      ip -n "$CLIENT" neigh show "$GATEWAY" dev "$TAP" | grep -q lladdr; then
      record arp-gateway ok "$t" "" "$out"
    else
      record arp-gateway fail "$t" "" "$out"
    fi
    sleep 2
  done
}

# Requests that must fail: a rejected destination (dropped, curl times
# out) and the agent's reset port (refused at once).
refused_worker() {
  local out=$logs/refused t
  while running; do
    t=$(now_ms)
    if in_client curl -sS -o /dev/null --connect-timeout 2 -m 3 "http://$REJECTED/" >/dev/null 2>&1; then
      record rejected fail "$t" "answered" "$out"
    else
      record rejected ok "$t" "" "$out"
    fi
    t=$(now_ms)
    if in_client curl -sS -o /dev/null --connect-timeout 3 -m 4 "http://$VPN_ADDR:$RESET_PORT/" >/dev/null 2>&1; then
      record reset-port fail "$t" "answered" "$out"
    elif [ $(($(now_ms) - t)) -ge 2000 ]; then
      record reset-port fail "$t" "slow_$(($(now_ms) - t))ms" "$out"
    else
      record reset-port ok "$t" "" "$out"
    fi
    sleep 5
  done
}

# The table set in turn clearing and keeping the records, with the
# device's queries between; a clearing set is a disruption.
control_worker() {
  local out=$logs/control t i=0 next
  next=$(($(now_ms) + TABLE_EVERY * 1000))
  while running; do
    if [ "$(now_ms)" -ge "$next" ]; then
      t=$(now_ms)
      if ((i++ % 2 == 0)); then
        if ctl table set "$run/table-clear.json" >/dev/null 2>>"$logs/control.err"; then record table-set ok "$t" "" "$out"; else record table-set fail "$t" "exit_$?" "$out"; fi
        echo "disrupt table-clear $t $(now_ms)" >>"$logs/windows"
      else
        if ctl table set "$run/table-keep.json" >/dev/null 2>>"$logs/control.err"; then record table-set ok "$t" "" "$out"; else record table-set fail "$t" "exit_$?" "$out"; fi
      fi
      next=$((next + TABLE_EVERY * 1000))
    fi
    t=$(now_ms)
    if ctl entries "$TAP" >/dev/null 2>>"$logs/control.err" && ctl stats >/dev/null 2>>"$logs/control.err"; then
      record ctl-query ok "$t" "" "$out"
    else
      record ctl-query fail "$t" "exit_$?" "$out"
    fi
    sleep 1
  done
}

# Links down for a second, the stack's side and the wire's in turn.
flap_worker() {
  local out=$logs/flap t i=0 next ok
  next=$(($(now_ms) + FLAP_EVERY * 1000))
  while running; do
    if [ "$(now_ms)" -lt "$next" ]; then
      sleep 0.5
      continue
    fi
    t=$(now_ms)
    ok=1
    if ((i++ % 2 == 0)); then
      ip -n "$CLIENT" link set "$TAP" down || ok=0
      sleep "$FLAP_DOWN"
      ip -n "$CLIENT" link set "$TAP" up || ok=0
      # Down took the routes through the TAP with it.
      ip -n "$CLIENT" route replace default via "$GATEWAY" dev "$TAP" onlink || ok=0
      echo "disrupt flap-$TAP $t $(now_ms)" >>"$logs/windows"
    else
      ip -n "$LAN" link set "$WIRE" down || ok=0
      sleep "$FLAP_DOWN"
      ip -n "$LAN" link set "$WIRE" up || ok=0
      echo "disrupt flap-$WIRE $t $(now_ms)" >>"$logs/windows"
    fi
    if [ "$ok" -eq 1 ]; then record link-flap ok "$t" "" "$out"; else record link-flap fail "$t" "" "$out"; fi
    next=$((next + FLAP_EVERY * 1000))
  done
}

# The bridge's memory, threads and descriptors every few seconds.
sample_worker() {
  local out=$logs/samples rss hwm threads fds entries
  while running; do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$live_pid/status" 2>/dev/null)
    hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$live_pid/status" 2>/dev/null)
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$live_pid/status" 2>/dev/null)
    fds=$(find "/proc/$live_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | grep -c .)
    entries=$(ctl --json stats 2>/dev/null | python3 -c 'import json,sys; print(json.load(sys.stdin)["entries"])' 2>/dev/null)
    echo "$(now_ms) ${rss:-0} ${hwm:-0} ${threads:-0} ${fds:-0} ${entries:-0}" >>"$out"
    sleep "$SAMPLE_EVERY"
  done
}

web_worker web-tunnel "http://$VPN_ADDR/" "vy-vpn: hello through the tunnel" 1 9<&- &
workers+=("$!")
web_worker web-tunnel "http://$VPN_ADDR/" "vy-vpn: hello through the tunnel" 2 9<&- &
workers+=("$!")
web_worker web-lan "http://$LAN_SERVER/" "vy-lan: hello on the LAN" 1 9<&- &
workers+=("$!")
for w in bulk_worker dns_worker ping_worker arp_worker refused_worker control_worker flap_worker sample_worker; do
  "$w" 9<&- &
  workers+=("$!")
done

# Progress once a minute; the warm-up's end marks the memory's baseline.
while [ "$(now_ms)" -lt "$end_ms" ]; do
  sleep 5
  if ! kill -0 "$live_pid" 2>/dev/null || ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "soak: the bridge or the agent ended during the run" >&2
    break
  fi
  elapsed=$((($(now_ms) - start_ms) / 1000))
  if [ $((elapsed % 60)) -lt 5 ]; then
    echo "soak: $elapsed s, $(cat "$logs"/* 2>/dev/null | grep -c ' ok ') ok, $(cat "$logs"/* 2>/dev/null | grep -c ' fail ') failed, RSS $(awk '/^VmRSS:/ {print $2, $3}' "/proc/$live_pid/status" 2>/dev/null)"
  fi
done
touch "$run/stop"
for pid in "${workers[@]}"; do wait "$pid" 2>/dev/null; done
workers=()
traffic_end_ms=$(now_ms)
# Flaps leave the route as it was; a last check that it is there.
ip -n "$CLIENT" route replace default via "$GATEWAY" dev "$TAP" onlink 2>/dev/null

# --- the stop ------------------------------------------------------------

# A heartbeat in flight shows as a packet alive: the counters are asked
# again a few times before they count as changed.
quiet_end=""
if kill -0 "$live_pid" 2>/dev/null && wait_quiet; then
  for ((i = 0; i < 5; i++)); do
    quiet_end=$(counters)
    [ "${quiet_end%%; timers armed*}" = "${quiet_start%%; timers armed*}" ] && break
    sleep 1
  done
fi
rss_end=$(awk '/^VmRSS:/ {print $2}' "/proc/$live_pid/status" 2>/dev/null)

agent_rc=none
if [ -n "$agent_pid" ]; then
  kill -TERM "$agent_pid" 2>/dev/null
  timeout 10 tail --pid="$agent_pid" -f /dev/null
  if kill -0 "$agent_pid" 2>/dev/null; then agent_rc=hung; else wait "$agent_pid"; agent_rc=$?; fi
  agent_pid=""
fi
live_rc=none
kill -TERM "$live_pid" 2>/dev/null
timeout 30 tail --pid="$live_pid" -f /dev/null
if kill -0 "$live_pid" 2>/dev/null; then live_rc=hung; else wait "$live_pid"; live_rc=$?; fi
live_pid=""
stopped=$(grep -F 'vyraim-live: stopped' "$run/live.out" | tail -n 1)
left=$(grep -F 'vyraim-live: left:' "$run/live.out")
bridge_errors=$(grep -F 'vyraim-live:' "$run/live.out" | grep -vF -e 'vyraim-live: ready' -e 'vyraim-live: counters:' -e 'vyraim-live: stopped' -e 'vyraim-live: left:')

python3 - "$logs" "$start_ms" "$warm_ms" "$traffic_end_ms" "$GRACE_MS" "$RSS_GROWTH_PERCENT" "$RSS_GROWTH_KIB" \
  "${rss_end:-0}" "$quiet_start" "$quiet_end" "$agent_rc" "$live_rc" "$stopped" "$left" "$bridge_errors" <<'EOF'
import glob, os, sys
(logs, start, warm, end, grace, growth_pct, growth_kib, rss_end, quiet_start, quiet_end, agent_rc, live_rc,
 stopped, left, bridge_errors) = sys.argv[1:]
start, warm, end, grace = int(start), int(warm), int(end), int(grace)
growth_pct, growth_kib, rss_end = int(growth_pct), int(growth_kib), int(rss_end)
failed = []

windows = []
if os.path.exists(f"{logs}/windows"):
    for line in open(f"{logs}/windows"):
        _, what, a, b = line.split()
        windows.append((what, int(a), int(b)))
def excused(a, b):
    return any(a <= wb + grace and b >= wa for _, wa, wb in windows)

kinds = {}
unexcused = []
for path in glob.glob(f"{logs}/*"):
    name = os.path.basename(path)
    if name in ("windows", "samples") or name.endswith(".err"):
        continue
    for line in open(path):
        parts = line.split(" ", 4)
        kind, verdict, a, b = parts[0], parts[1], int(parts[2]), int(parts[3])
        k = kinds.setdefault(kind, [0, 0, 0])
        k[0] += 1
        if verdict == "fail":
            k[1] += 1
            if excused(a, b):
                k[2] += 1
            else:
                unexcused.append(f"{kind} at {(a - start) / 1000:.1f} s: {parts[4].strip() if len(parts) > 4 else ''}")

flaps = sum(1 for w in windows if w[0].startswith("flap"))
clears = sum(1 for w in windows if w[0] == "table-clear")
print(f"soak: {(end - start) / 1000:.0f} s of traffic; {flaps} link flaps, {clears} clearing table sets "
      f"(a failure within {grace // 1000} s of one is excused)")
print(f"  {'requests':<14}{'made':>8}{'failed':>8}{'excused':>9}")
total = [0, 0, 0]
for kind in sorted(kinds):
    made, fail, exc = kinds[kind]
    total = [total[0] + made, total[1] + fail, total[2] + exc]
    print(f"  {kind:<14}{made:>8}{fail:>8}{exc:>9}")
print(f"  {'all':<14}{total[0]:>8}{total[1]:>8}{total[2]:>9}")
for kind in ("web-tunnel", "web-lan", "bulk-tunnel", "dns", "dns-big", "ping-tunnel", "arp-probe", "table-set", "link-flap"):
    if kinds.get(kind, [0])[0] == 0:
        failed.append(f"no {kind} request was made")
for u in unexcused[:20]:
    print(f"  unexcused failure: {u}")
if unexcused:
    failed.append(f"{len(unexcused)} failures away from any disruption")

samples = []
if os.path.exists(f"{logs}/samples"):
    for line in open(f"{logs}/samples"):
        t, rss, hwm, threads, fds, entries = map(int, line.split())
        if rss:
            samples.append((t, rss, hwm, threads, fds, entries))
after = [s for s in samples if s[0] >= warm]
if not samples or not after:
    failed.append("no memory samples after the warm-up")
else:
    first, base, last = samples[0], after[0], after[-1]
    limit = base[1] + base[1] * growth_pct // 100 + growth_kib
    top = max(s[1] for s in after)
    print(f"  memory (KiB)   first {first[1]}, after warm-up ({(base[0] - start) / 1000:.0f} s) {base[1]}, "
          f"highest after {top}, end of traffic {last[1]}, quiet end {rss_end}; peak (VmHWM) {last[2]}")
    print(f"                 limit {limit} (warm-up + {growth_pct}% + {growth_kib} KiB): "
          f"{'ok' if last[1] <= limit and rss_end <= limit else 'GROWN'}")
    print(f"  threads        after warm-up {base[3]}, end {last[3]}, highest {max(s[3] for s in after)}")
    print(f"  descriptors    after warm-up {base[4]}, end {last[4]}, highest {max(s[4] for s in after)}")
    print(f"  records        after warm-up {base[5]}, end {last[5]}, highest {max(s[5] for s in samples)} "
          f"(of 3072 an adapter holds)")
    if last[1] > limit or rss_end > limit:
        failed.append("the bridge's memory grew past the limit")
    if last[4] > base[4] + 16:
        failed.append("the bridge's descriptors grew")

print(f"  counters, quiet start: {quiet_start}")
print(f"  counters, quiet end:   {quiet_end or 'none'}")
def fields(line):
    out = {}
    for part in line.split("; "):
        name, _, value = part.rpartition(" ")
        out[name] = value
    return out
if not quiet_end:
    failed.append("no quiet counters at the end")
else:
    s, e = fields(quiet_start), fields(quiet_end)
    for name in ("packets alive", "buffers alive", "handed over", "host memory blocks", "ledger blocks", "ledger bytes"):
        if s.get(name) != e.get(name):
            failed.append(f"{name}: {s.get(name)} at the start, {e.get(name)} at the end")
    for name in ("host faults", "ledger faults"):
        if e.get(name) != "0":
            failed.append(f"{name}: {e.get(name)}")

print(f"  agent exit {agent_rc}; bridge exit {live_rc}: {stopped or 'no stop line'}")
if agent_rc != "0":
    failed.append(f"the agent's exit: {agent_rc}")
if live_rc != "0" or "pools whole: yes; ledger whole: yes" not in stopped:
    failed.append(f"the bridge's stop: exit {live_rc}, {stopped or 'no stop line'}")
for line in left.splitlines():
    print(f"  {line}")
for line in bridge_errors.splitlines()[:10]:
    print(f"  bridge said: {line}")
for name in glob.glob(f"{logs}/*.err"):
    text = open(name).read().strip()
    if text:
        print(f"  {os.path.basename(name)}: {text.splitlines()[0]} ({len(text.splitlines())} lines)")

for f in failed:
    print(f"FAIL {f}")
print("soak: PASS" if not failed else f"soak: FAIL ({len(failed)})")
sys.exit(1 if failed else 0)
EOF
