// A TCP reset towards the local application, as if from the far side of a
// connection record.
#pragma once

#include "base/contract.h"
#include "kernel/ntos.h"

struct ADAPTER;
struct FILTER;

// Discards the packets held on Record, then indicates a 54-byte reset built
// from it. The caller decides what becomes of the record.
_Requires_lock_held_(Adapter->Lock)
VOID FilterSendTcpRst(ADAPTER* Adapter, FILTER* Record);
