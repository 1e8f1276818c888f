// The per-adapter table of IPv4 datagrams being collected: the fragments of
// a redirected UDP datagram are held until all are there, then handed up
// together in offset order. Every operation runs under the adapter's Lock.
#pragma once

#include "base/contract.h"
#include "host/qz.h"
#include "kernel/ntos.h"

#define FRAGMENT_POOL_SIZE 256

// Flags of a record.
#define FRAGMENT_FIRST_HELD 0x1  // the chain is started
#define FRAGMENT_LAST_HELD 0x2   // a fragment without More Fragments is held

struct ADAPTER;

// One datagram in collection, known by Id and Protocol (addresses are not
// compared).
struct FRAGMENT {
  FRAGMENT* Next;     // on the active list or the free list
  FRAGMENT* Prev;     // none at the head and on the free list
  USHORT Id;          // the IPv4 identification as stored (network order)
  UCHAR Protocol;
  ULONG Flags;        // FRAGMENT_*
  ULONG Created;      // seconds clock when added; never refreshed
  QZPACKET* Packets;  // held fragments in ascending offset, through NextPacket and PrevPacket
};

struct FRAGMENT_TABLE_SPACE {
  FRAGMENT* FragmentList;      // active, in ascending order of the stored Id bytes read little endian
  FRAGMENT* FragmentFreeList;
  FRAGMENT Pool[FRAGMENT_POOL_SIZE];
};

// Removed records whose held fragments were released, and removals that
// left held fragments unreleased (none since a completed datagram's chain
// leaves its record before it is handed up).
extern LONG volatile FragmentRemovePacketsCalls;
extern LONG volatile FragmentRemovePacketsSkipped;

// At bind, before the adapter is listed: every record on the free list.
VOID FragmentInit(ADAPTER* Adapter);
// Takes one fragment of a redirected UDP datagram, on its turned-around
// copy: FilterActionQueued when the fragment is held, FilterActionConsumed
// when it completed its datagram and every fragment has been indicated (the
// Lock was then released meanwhile), or when no record could be had and the
// copy was given back.
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
ULONG FragmentCheckPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG FrameLength, PUCHAR IpHeader);
// FilterActionQueued while the record's chain has a gap; otherwise the
// chain's headers are completed and every fragment indicated in order, the
// record is free, and FilterActionConsumed.
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
ULONG FragmentReassemble(ADAPTER* Adapter, FRAGMENT* Fragment);
// The first fragment's addresses in every later header, their header
// checksums anew; a UDP datagram's checksum becomes 0 (none).
_Requires_lock_held_(Adapter->Lock)
VOID FragmentRecomputeChecksum(ADAPTER* Adapter, FRAGMENT* Fragment);
// A record filled from Template's Id, Protocol, Flags and Packets, created
// now and inserted in order; the oldest record is evicted when none is
// free. None only when no record can be had at all.
_Requires_lock_held_(Adapter->Lock)
FRAGMENT* FragmentAddEntry(ADAPTER* Adapter, const FRAGMENT* Template);
// Removes the oldest active record (the later one in list order on a tie)
// and hands out a free record; none when the active list is empty.
_Requires_lock_held_(Adapter->Lock)
FRAGMENT* FragmentLRURemoveEntry(ADAPTER* Adapter);
// Off the active list, its held fragments released, onto the free list.
_Requires_lock_held_(Adapter->Lock)
VOID FragmentRemoveEntry(ADAPTER* Adapter, FRAGMENT* Fragment);
// Releases the record's held fragments, their descriptors back to the pool.
_Requires_lock_held_(Adapter->Lock)
VOID FragmentRemovePackets(ADAPTER* Adapter, FRAGMENT* Fragment);
// The first datagram in collection with this identification (as stored)
// and protocol, or none. Reads only.
_Requires_lock_held_(Adapter->Lock)
FRAGMENT* FragmentLookup(ADAPTER* Adapter, USHORT Id, UCHAR Protocol);
// Ageing, from the adapter's one-second timer: records two seconds old go.
_Requires_lock_held_(Adapter->Lock)
VOID FragmentCheckEntries(ADAPTER* Adapter);
_Requires_lock_held_(Adapter->Lock)
VOID FragmentClearEntries(ADAPTER* Adapter);

VOID FragmentResetImage();
