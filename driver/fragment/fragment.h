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
VOID FragmentCheckEntries(ADAPTER* Adapter);
VOID FragmentClearEntries(ADAPTER* Adapter);
