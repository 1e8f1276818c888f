// ADAPTER: one per host binding the plug-in works on, with its addresses,
// link state, coalescing pool, one-second timer and the per-adapter tables.
#pragma once

#include "arp/arp_probe.h"
#include "connection/entry_table.h"
#include "fragment/fragment.h"
#include "host/qz.h"
#include "kernel/ndis.h"
#include "proto_mini/lock.h"
#include "proto_mini/queue.h"

#define ADAPTER_HAS_IP 0x2
#define ADAPTER_WAN_UP 0x8
#define ADAPTER_STOPPING 0x10
#define ADAPTER_UNBINDING 0x100000
#define ADAPTER_REMOVING 0x200000  // the unbind's removal has been started

#define ADAPTER_RECORD_SIZE 486336
#define COALESCE_SLICES 2000
#define COALESCE_SLICE_SIZE 9152
#define COALESCE_BUFFER_LEN (COALESCE_SLICES * COALESCE_SLICE_SIZE)
#define COALESCE_DESC_LEN (COALESCE_SLICES * static_cast<ULONG>(sizeof(COALESCE_DESC)))
#define ADAPTER_TIMER_MS 1000
#define ADAPTER_NAME_CAPACITY 100

struct ADAPTER;

// An NDIS timer whose routine calls the stored routine with the stored
// context.
struct ADAPTER_TIMER {
  NDIS_TIMER Timer;
  PVOID Context;
  VOID (*Routine)(ADAPTER* Adapter);
};

struct COUNTED_NAME {
  USHORT Length;
  USHORT MaximumLength;
  CHAR Buffer[ADAPTER_NAME_CAPACITY];
};

struct ADAPTER {
  ADAPTER* Next;
  ULONG Flags;     // ADAPTER_*; changed under Lock
  // One for the list, one for the armed (or running) AgingTimer, one per
  // lookup not yet dereferenced.
  ULONG RefCount;
  RECURSIVE_SPIN_LOCK Lock;
  ADAPTER_TIMER AgingTimer;
  QZ_BINDING BindingHandle;
  ULONG CoalesceSliceSize;
  PUCHAR CoalesceBuffer;
  ULONG CoalesceBufferLen;
  COALESCE_DESC* CoalesceDesc;
  ULONG CoalesceDescLen;
  QUEUE CoalesceFreeQueue;
  LONG volatile OutstandingPackets;  // handed to the host, not yet returned
  COUNTED_NAME MacName;
  COUNTED_NAME Description;
  ULONG LinkStatus;
  UCHAR MacAddress[6];
  ULONG IpAddr;  // network order
  PVOID NetworkAddressList;
  FRAGMENT_TABLE_SPACE FragmentTable;
  ARP_PROBE_TABLE_SPACE ArpProbeTable;
  FILTER_TABLE_SPACE FilterTable;
  LONG volatile PacketAllocFailures;
  LONG volatile BufferAllocFailures;
  // Verdicts of the sent frames.
  LONG volatile ProcessedPackets;
  LONG volatile RejectedPackets;
  LONG volatile PassedPackets;
  // What the protocol handlers made of the copies of tunnelled packets:
  // plain counts, changed under Lock.
  ULONG RejectedCopies;
  ULONG IndicatedCopies;
  ULONG PassedCopies;
  ULONG QueuedCopies;
  ULONG ConsumedCopies;
};
static_assert(sizeof(ADAPTER) <= ADAPTER_RECORD_SIZE);

// Flags are set under Lock but tested by completions that hold only the
// free queue's lock.
inline BOOLEAN AdapterFlagSet(ADAPTER* Adapter, ULONG Flag) {
  return (__atomic_load_n(&Adapter->Flags, __ATOMIC_ACQUIRE) & Flag) != 0;
}
inline VOID AdapterSetFlags(ADAPTER* Adapter, ULONG Flags) {
  __atomic_fetch_or(&Adapter->Flags, Flags, __ATOMIC_ACQ_REL);
}
inline VOID AdapterClearFlags(ADAPTER* Adapter, ULONG Flags) {
  __atomic_fetch_and(&Adapter->Flags, ~Flags, __ATOMIC_ACQ_REL);
}

extern ADAPTER* AdapterList;  // newest first; changed under GlobalLock
extern ULONG AdapterCount;
// ADAPTER records allocated and not yet freed, in the list or not: unload
// waits for a timer routine that still holds the last reference.
extern LONG volatile AdapterRecords;

QZ_STATUS ProcessAdapterBound(QZ_BINDING Binding);
QZ_STATUS AllocateCoalesceBuffers(ADAPTER* Adapter);
QZ_STATUS QueryNetworkAddress(QZ_BINDING Binding, PVOID* List, PULONG Size);
// Binding none works on the first adapter of the list. STATUS_NOT_FOUND
// when no adapter matches.
QZ_STATUS ProcessAdapterUnbound(QZ_BINDING Binding);
QZ_STATUS ProcessAdapterUnboundGuts(QZ_BINDING Binding);
// Under the free queue's lock: TRUE for the one caller that finds an
// unbinding adapter with every descriptor back (or without a pool), which
// must then finish the unbind.
BOOLEAN AdapterReadyForRemoval(ADAPTER* Adapter);

// A reference is taken on the match, under GlobalLock (which the caller may
// hold already); none matches the first adapter.
ADAPTER* AdapterLookup(QZ_BINDING Binding);
// Both take the adapter's Lock, then GlobalLock. The last dereference of an
// unbinding adapter frees it; one that finds the unbind ready finishes it.
_Requires_lock_not_held_(GlobalLock)
VOID AdapterReference(ADAPTER* Adapter);
_Requires_lock_not_held_(Adapter->Lock) _Requires_lock_not_held_(GlobalLock)
VOID AdapterDereference(ADAPTER* Adapter);
// Unlinks the match (no reference taken).
_Requires_lock_not_held_(GlobalLock)
ADAPTER* AdapterRemove(QZ_BINDING Binding);

QZ_STATUS ProcessAddressChange(QZ_BINDING Binding);
QZ_STATUS ProcessWanLineUp(QZ_BINDING Binding);
QZ_STATUS ProcessWanLineDown(QZ_BINDING Binding);
QZ_STATUS ProcessMediaConnect(QZ_BINDING Binding);
QZ_STATUS ProcessMediaDisconnect(QZ_BINDING Binding);
VOID VyraRequestReplied(QZ_BINDING Binding, QZ_REQUEST* Request, LONG* Status);

// The AgingTimer's routine, at DISPATCH_LEVEL; it holds the timer's
// reference and drops it instead of re-arming once the adapter stops.
_IRQL_requires_(DISPATCH_LEVEL) _Requires_lock_not_held_(Adapter->Lock)
VOID AdapterTimer(ADAPTER* Adapter);
// Connections, fragments and probes, in this order; what they hold goes
// back to the pool.
_Requires_lock_held_(Adapter->Lock)
VOID AdapterClearEntries(ADAPTER* Adapter);

// Packets of the plug-in's own handed to the host and not yet back; unload
// drains both.
extern LONG volatile SendsOutstanding;        // given to SendPacket, not completed
extern LONG volatile IndicationsOutstanding;  // given to IndicateReceive, not returned

// Frames of the plug-in's own handed to the host: up the stack, or out on
// the adapter. Called under the adapter's Lock, which they release for the
// host call (so the tables may have changed when they return); the packet
// is consumed in every case. Across the release the ADAPTER lives on the
// caller's reference (the send hook's lookup, the timer's own, a control
// request's walk), the packet and its descriptor on the host's hold until a
// complete hook; an unbind meanwhile only marks the adapter and waits.
QZ_STATUS SplitMacFromPacket(QZPACKET* Packet, QZFRAGMENT** Mac, QZPACKET** NewPacket);
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
VOID PacketRecvIndication(ADAPTER* Adapter, QZPACKET* Packet);
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
VOID MPSendPacket(ADAPTER* Adapter, QZPACKET* Packet);

// The one door to the coalescing pool: a free descriptor, or none when the
// pool is empty or the adapter is unbinding (what it would hold could keep
// the unbind waiting for ever).
_Requires_lock_held_(Adapter->Lock)
COALESCE_DESC* AdapterTakeDescriptor(ADAPTER* Adapter);

// A frame of the plug-in's own, Length bytes in a coalescing slice: a host
// packet with one buffer over the slice, the descriptor in its plug-in
// context, no completion context. *Frame is the slice, its bytes as they
// were left (callers write every byte they send). None when the adapter is
// unbinding or a packet, descriptor or buffer cannot be had (the failure
// counters tell which), with everything taken given back.
_Requires_lock_held_(Adapter->Lock)
QZPACKET* AllocateOwnFrame(ADAPTER* Adapter, ULONG Length, PUCHAR* Frame);
// Gives back a frame of the plug-in's own that will not be handed over: its
// descriptor to the free queue, the packet to the host.
VOID ReleaseOwnFrame(ADAPTER* Adapter, QZPACKET* Packet);

VOID AdapterResetImage();
