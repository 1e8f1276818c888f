# stop_pid PID SECONDS: asks PID to stop (SIGTERM), waits up to SECONDS for
# it to go, then kills it. Nothing to do for an empty PID or one gone already.
# Sourced by the live scripts; called from their EXIT traps.
# shellcheck disable=SC2317
stop_pid() {
  local pid=$1 seconds=$2 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
