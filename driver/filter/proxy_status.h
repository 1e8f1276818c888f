// The agent's liveness: heartbeats mark it alive, and it stays alive for 40
// seconds after the last one unless the heartbeat override is on.
#pragma once

#include "base/clock.h"
#include "connection/heartbeat.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

#define HEARTBEAT_TIMEOUT_SECONDS 40

BOOLEAN FilterCheckProxyStatus();

VOID ProxyStatusResetImage();
