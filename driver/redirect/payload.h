// Redirection of a tunnelled IPv4 packet: the copy turned around and the
// protocol handler's action carried out.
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
// Carries out a handler's payload action on Copy, made from Packet: the
// copy goes up, is kept by the handler, used up or released; the original
// is freed unless the action lets it go out (FALSE). A copy handed up
// releases the Lock for the host call: Packet is the send path's own and
// nobody else reaches it, so it is still there to be freed afterwards.
_Requires_lock_held_(Adapter->Lock)
BOOLEAN FilterCarryOutAction(ADAPTER* Adapter, QZPACKET* Packet, QZPACKET* Copy, ULONG Action);
// Turns the copy around and hands it to its protocol's handler, which may
// replace *Copy; returns the handler's payload action.
_Requires_lock_held_(Adapter->Lock)
ULONG FilterPayload(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG TotalLength, ULONG LinkHeaderLength,
                    ULONG IpHeaderLength);
