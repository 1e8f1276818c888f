// The verdict for every IPv4 packet the local stack sends.
#pragma once

#include "base/actions.h"
#include "filter/filter_table.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

struct ADAPTER;

// Ports as read from the frame (network order).
_Requires_lock_held_(Adapter->Lock) _Requires_lock_not_held_(GlobalLock)
ULONG FilterCheckPacket(ADAPTER* Adapter, const UCHAR* IpHeader, USHORT SourcePort, USHORT DestPort);
_Requires_lock_held_(GlobalLock)
BOOLEAN FilterCheckIpMatch(const SUBNET_FILTER* Row, ULONG DestAddr, ULONG HostDestAddr, LONG Index);
_Requires_lock_held_(GlobalLock)
BOOLEAN FilterCheckIpExclusion(const SUBNET_FILTER* Row, ULONG DestAddr, PULONG Verdict);
