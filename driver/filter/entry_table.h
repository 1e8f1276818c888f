// The per-adapter table of redirected connections (filter entries).
#pragma once

#include "kernel/ntos.h"

#define FILTER_POOL_SIZE 3072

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

VOID FilterInit(ADAPTER* Adapter);
VOID FilterCheckEntries(ADAPTER* Adapter);
VOID FilterClearEntries(ADAPTER* Adapter);
