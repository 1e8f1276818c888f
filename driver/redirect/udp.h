// UDP redirection; datagrams from the agent's ControlPort are its control
// messages.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

struct ADAPTER;

// On the turned-around copy; returns a payload action.
_Requires_lock_held_(Adapter->Lock)
ULONG FilterUdpPayload(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength,
                       ULONG IpHeaderLength);
