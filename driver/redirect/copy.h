// Redirection of a tunnelled IPv4 packet: the copy into a coalescing slice,
// turned around, and the protocol handler's action carried out.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

struct ADAPTER;
struct FILTER;

// The bytes inserted after the link header for an encapsulated copy.
#define ENCAPSULATION_GAP 36

// TRUE when the packet was taken (dropped, held, or replaced by a copy that
// goes up the stack); FALSE lets the original go out.
_Requires_lock_held_(Adapter->Lock)
BOOLEAN FilterIpPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG TotalLength, PUCHAR IpHeader,
                       ULONG LinkHeaderLength, ULONG IpHeaderLength);
// Turns the copy around and hands it to its protocol's handler, which may
// replace *Copy; returns the handler's payload action.
_Requires_lock_held_(Adapter->Lock)
ULONG FilterPayload(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG TotalLength, ULONG LinkHeaderLength,
                    ULONG IpHeaderLength);
// A copy of Original's TotalLength bytes in a slice of the pool, with a gap
// for encapsulation or Entry's TCP options merged in (Entry none: no merge);
// none when it cannot be made, with what it took given back.
_Requires_lock_held_(Adapter->Lock)
QZPACKET* FilterCopyPacket(ADAPTER* Adapter, QZPACKET* Original, ULONG TotalLength, ULONG LinkHeaderLength,
                           BOOLEAN KeepCompletion, BOOLEAN Encapsulate, FILTER* Entry);
