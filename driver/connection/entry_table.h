// The per-adapter table of redirected connections (filter entries).
#pragma once

#include "base/contract.h"
#include "kernel/ntos.h"

#define FILTER_POOL_SIZE 3072

// Ports of the agent's SIC connections (host order); handles skip them.
#define SIC_PORT_FIRST 46780
#define SIC_PORT_LAST 56780

struct ADAPTER;

// A connection record; its fields come with the connection table.
struct FILTER {
  UCHAR Reserved[144];
};
static_assert(sizeof(FILTER) == 144);

struct FILTER_TABLE_SPACE {
  FILTER* FilterList;
  FILTER* FilterFreeList;
  FILTER Pool[FILTER_POOL_SIZE];
};

// At bind, before the adapter is listed.
VOID FilterInit(ADAPTER* Adapter);
// Ageing, from the adapter's one-second timer.
_Requires_lock_held_(Adapter->Lock)
VOID FilterCheckEntries(ADAPTER* Adapter);
_Requires_lock_held_(Adapter->Lock)
VOID FilterClearEntries(ADAPTER* Adapter);
