// Frame parsing: the entry of the packet path for every sent frame.
#pragma once

#include "filter/header_cursor.h"
#include "host/qz.h"
#include "kernel/ntos.h"

struct ADAPTER;

// TRUE when the packet path took Packet (dropped it, or replaced it by a
// copy that goes up the stack); FALSE leaves it to the caller, and the
// original frame goes out. Called under the adapter's Lock.
BOOLEAN FilterPacket(ADAPTER* Adapter, QZPACKET* Packet);

// Redirection of a tunnelled IPv4 packet.
BOOLEAN FilterIpPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG TotalLength, PUCHAR IpHeader,
                       ULONG LinkHeaderLength, ULONG IpHeaderLength);
// ARP filtering; the cursor stands after the link header.
BOOLEAN FilterArpPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG TotalLength, QZFRAGMENT* Buffer,
                        PUCHAR Position, ULONG Remaining, ULONG LinkHeaderLength, ULONG Flags);

VOID DumpBytes(const UCHAR* Bytes, ULONG Length);
VOID DumpSpecialPacket(QZPACKET* Packet);
