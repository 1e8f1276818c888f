// The verdict for every IPv4 packet the local stack sends.
#pragma once

#include "base/actions.h"
#include "filter/filter_table.h"
#include "kernel/ntos.h"

struct ADAPTER;

// Ports as read from the frame (network order). Under the adapter's Lock.
ULONG FilterCheckPacket(ADAPTER* Adapter, const UCHAR* IpHeader, USHORT SourcePort, USHORT DestPort);
// Under GlobalLock.
BOOLEAN FilterCheckIpMatch(const SUBNET_FILTER* Row, ULONG DestAddr, ULONG HostDestAddr, LONG Index);
BOOLEAN FilterCheckIpExclusion(const SUBNET_FILTER* Row, ULONG DestAddr, PULONG Verdict);
