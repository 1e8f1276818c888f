// The per-adapter table of IPv4 datagrams being collected.
#pragma once

#include "base/contract.h"
#include "host/qz.h"
#include "kernel/ntos.h"

#define FRAGMENT_POOL_SIZE 256

struct ADAPTER;

// One datagram in collection; its fields come with the fragment table.
struct FRAGMENT {
  UCHAR Reserved[80];
};

struct FRAGMENT_TABLE_SPACE {
  FRAGMENT* FragmentList;
  FRAGMENT* FragmentFreeList;
  FRAGMENT Pool[FRAGMENT_POOL_SIZE];
};

// At bind, before the adapter is listed.
VOID FragmentInit(ADAPTER* Adapter);
// The first datagram in collection with this identification (as stored)
// and protocol, or none.
// Takes one fragment of a redirected UDP datagram, on its turned-around
// copy: FilterActionQueued when the fragment is held, FilterActionConsumed
// when it completed its datagram and every fragment has been indicated.
_Requires_lock_held_(Adapter->Lock)
ULONG FragmentCheckPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG FrameLength, PUCHAR IpHeader);
_Requires_lock_held_(Adapter->Lock)
FRAGMENT* FragmentLookup(ADAPTER* Adapter, USHORT Id, UCHAR Protocol);
// Ageing, from the adapter's one-second timer.
_Requires_lock_held_(Adapter->Lock)
VOID FragmentCheckEntries(ADAPTER* Adapter);
_Requires_lock_held_(Adapter->Lock)
VOID FragmentClearEntries(ADAPTER* Adapter);
