// ARP filtering: requests for tunnelled addresses are held, put to the
// agent as probes, and answered with spoofed replies.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

struct ADAPTER;

// The frame's link header ends at Position in Buffer, Remaining bytes of it
// left. TRUE when the frame was taken; FALSE lets it go out.
_Requires_lock_held_(Adapter->Lock)
BOOLEAN FilterArpPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG TotalLength, QZFRAGMENT* Buffer,
                        PUCHAR Position, ULONG Remaining, ULONG LinkHeaderLength, ULONG Flags);
