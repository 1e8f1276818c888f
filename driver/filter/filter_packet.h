// Frame parsing and the verdict for a sent frame, and the packet dumps.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"

struct ADAPTER;

// TRUE when the packet path took Packet (it then drops, holds, indicates or
// frees it); FALSE leaves it to the caller. Called under the adapter's Lock.
BOOLEAN FilterPacket(ADAPTER* Adapter, QZPACKET* Packet);

VOID DumpBytes(const UCHAR* Bytes, ULONG Length);
VOID DumpSpecialPacket(QZPACKET* Packet);
