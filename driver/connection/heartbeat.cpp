#include "connection/heartbeat.h"

#include "base/clock.h"

RECURSIVE_SPIN_LOCK HeartbeatLock;
UCHAR AgentAlive;
ULONG LastHeartbeat;

VOID FilterProxyHeartbeat() {
  RecursiveLockAcquire(&HeartbeatLock);
  AgentAlive = 1;
  LastHeartbeat = SecondsClock();
  RecursiveLockRelease(&HeartbeatLock);
}
