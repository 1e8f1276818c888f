// TCP redirection: segments of tunnelled connections rewritten towards the
// agent's proxy, and the proxy's segments back towards the application.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

struct ADAPTER;

// On the turned-around copy; may replace *Copy (an option merge). Returns
// FilterActionReject, FilterActionIndicate, FilterActionPassthru or
// FilterActionQueued. Lets go of the Lock while the messages it sends to
// the agent, or the removals it makes, are taken by the stack.
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
ULONG FilterTcpPayload(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength,
                       ULONG IpHeaderLength);
