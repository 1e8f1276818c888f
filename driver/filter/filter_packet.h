// Frame parsing: the entry of the packet path for every sent frame.
#pragma once

#include "filter/header_cursor.h"
#include "host/qz.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

struct ADAPTER;

// TRUE when the packet path took Packet (dropped it, or replaced it by a
// copy that goes up the stack); FALSE leaves it to the caller, and the
// original frame goes out. Called under the adapter's Lock.
_Requires_lock_held_(Adapter->Lock)
BOOLEAN FilterPacket(ADAPTER* Adapter, QZPACKET* Packet);

