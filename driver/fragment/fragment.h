// The per-adapter table of IPv4 datagrams being collected.
#pragma once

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

VOID FragmentInit(ADAPTER* Adapter);
// The first datagram in collection with this identification (as stored)
// and protocol, or none. Under the adapter's Lock.
FRAGMENT* FragmentLookup(ADAPTER* Adapter, USHORT Id, UCHAR Protocol);
VOID FragmentCheckEntries(ADAPTER* Adapter);
VOID FragmentClearEntries(ADAPTER* Adapter);
