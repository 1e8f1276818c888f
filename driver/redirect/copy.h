// Redirection of a tunnelled IPv4 packet: the copy into a coalescing slice,
// turned around, and the protocol handler's action carried out.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

struct ADAPTER;

// TRUE when the packet was taken (dropped, held, or replaced by a copy that
// goes up the stack); FALSE lets the original go out.
_Requires_lock_held_(Adapter->Lock)
BOOLEAN FilterIpPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG TotalLength, PUCHAR IpHeader,
                       ULONG LinkHeaderLength, ULONG IpHeaderLength);
