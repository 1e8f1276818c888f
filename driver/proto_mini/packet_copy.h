// The copy of a sent packet into a coalescing slice: the one copy that
// redirection, ARP filtering and the spoofed ARP replies all make.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

struct ADAPTER;
struct FILTER;

// The bytes inserted after the link header for an encapsulated copy.
#define ENCAPSULATION_GAP 36

// A copy of Original's first TotalLength bytes in a slice of the pool, with
// a gap for encapsulation or Entry's TCP options merged in (Entry none, or
// encapsulating: no merge); none when it cannot be made, with what it took
// given back. It cannot be made when it would not fit its slice, when the
// chain holds fewer bytes, or, for a merge, when the IPv4 and TCP headers
// and options are not all in Original's first buffer.
_Requires_lock_held_(Adapter->Lock)
QZPACKET* FilterCopyPacket(ADAPTER* Adapter, QZPACKET* Original, ULONG TotalLength, ULONG LinkHeaderLength,
                           BOOLEAN KeepCompletion, BOOLEAN Encapsulate, FILTER* Entry);
