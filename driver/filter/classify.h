// The verdict for every IPv4 packet the local stack sends.
#pragma once

#include "filter/filter_table.h"
#include "kernel/ntos.h"

struct ADAPTER;

// Verdicts.
#define FilterActionReject 0
#define FilterActionProcess 1
#define FilterActionPassthru 3
// Payload actions of redirection (with FilterActionReject and
// FilterActionPassthru).
#define FilterActionIndicate 2
#define FilterActionQueued 4
#define FilterActionConsumed 5

#define SIC_PORT_FIRST 46780
#define SIC_PORT_LAST 56780

// Ports as read from the frame (network order). Under the adapter's Lock.
ULONG FilterCheckPacket(ADAPTER* Adapter, const UCHAR* IpHeader, USHORT SourcePort, USHORT DestPort);
// Under GlobalLock.
BOOLEAN FilterCheckIpMatch(const SUBNET_FILTER* Row, ULONG DestAddr, ULONG HostDestAddr, LONG Index);
BOOLEAN FilterCheckIpExclusion(const SUBNET_FILTER* Row, ULONG DestAddr, PULONG Verdict);
