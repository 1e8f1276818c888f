// The agent's liveness: heartbeats mark it alive, and it stays alive for 40
// seconds after the last one unless the heartbeat override is on.
#pragma once

#include "base/clock.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

#define HEARTBEAT_TIMEOUT_SECONDS 40

extern RECURSIVE_SPIN_LOCK HeartbeatLock;  // never held with another lock
extern UCHAR AgentAlive;
extern ULONG LastHeartbeat;  // seconds clock

VOID FilterProxyHeartbeat();
BOOLEAN FilterCheckProxyStatus();

VOID ProxyStatusResetImage();
