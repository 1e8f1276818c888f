#include "filter/proxy_status.h"

#include "base/debug.h"

VOID ProxyStatusResetImage() {
  RecursiveLockInit(&HeartbeatLock);
  AgentAlive = 0;
  LastHeartbeat = 0;
}

BOOLEAN FilterCheckProxyStatus() {
  if (LoadRelaxed(IgnoreHeartBeats) != 0) return TRUE;
  RecursiveLockAcquire(&HeartbeatLock);
  // Read under the lock: the heartbeat writes it from another processor.
  BOOLEAN alive = AgentAlive;
  if (alive) {
    ULONG now = SecondsClock();
    if (now - LastHeartbeat > HEARTBEAT_TIMEOUT_SECONDS) {
      DBGPRINT(DBG_CLASSIFY, "%s: %u - %u > %u\n", "FilterCheckProxyStatus", now, LastHeartbeat,
               HEARTBEAT_TIMEOUT_SECONDS);
      AgentAlive = 0;
      alive = FALSE;
    }
  }
  RecursiveLockRelease(&HeartbeatLock);
  return alive;
}
