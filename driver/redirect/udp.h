// UDP redirection, and the tunnel's own datagrams: the agent's ControlPort
// brings control messages, its TunnelPort packets back from the tunnel, and
// other protocols go to it wrapped in UDP.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

struct ADAPTER;

// On the turned-around copy; returns a payload action.
_Requires_lock_held_(Adapter->Lock)
ULONG FilterUdpPayload(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength,
                       ULONG IpHeaderLength);
// A tunnelled packet of another protocol than TCP and UDP, wrapped into a
// UDP datagram for the agent's TunnelPort in the copy's gap.
_Requires_lock_held_(Adapter->Lock)
ULONG FilterEncapsulate(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength,
                        ULONG IpHeaderLength);
// A datagram from the agent's TunnelPort: the packet it carries goes up.
_Requires_lock_held_(Adapter->Lock)
ULONG FilterDecapsulate(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength);
