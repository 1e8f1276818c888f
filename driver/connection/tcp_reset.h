// A TCP reset towards the local application, as if from the far side of a
// connection record.
#pragma once

#include "base/contract.h"
#include "kernel/ntos.h"

struct ADAPTER;
struct FILTER;

// Discards the packets held on Record, then indicates a 54-byte reset built
// from it. The caller decides what becomes of the record. Record may be a
// record of the table or one the caller filled on its stack; it is not read
// once the indication has released the Lock.
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
VOID FilterSendTcpRst(ADAPTER* Adapter, FILTER* Record);

// The reset's acknowledgment (network order): EndSeqNumber, which counts
// payload bytes only, plus one for a SYN and one for a FIN of the segment
// the record was made from, so that the application's stack takes the
// reset (in SYN-SENT it must acknowledge the SYN exactly). A pending record
// was made from the application's SYN; a caller that builds the record from
// a segment with FIN sets FILTER_CLOSE_APPLICATION in its CloseState.
ULONG FilterResetAcknowledgment(const FILTER* Record);
