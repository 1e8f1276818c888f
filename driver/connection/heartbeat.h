// The agent's heartbeat: the control channel's heartbeat message and the
// key request mark the agent alive; classification reads the two values to
// decide whether the agent still counts as alive.
#pragma once

#include "base/contract.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

extern RECURSIVE_SPIN_LOCK HeartbeatLock;  // never held with another lock
extern UCHAR AgentAlive;
extern ULONG LastHeartbeat;  // seconds clock

// AgentAlive = 1 and LastHeartbeat = now, under HeartbeatLock alone.
_Requires_lock_not_held_(HeartbeatLock)
VOID FilterProxyHeartbeat();
