// The per-adapter table of redirected connections: a fixed pool on an
// ordered active list and a free list, handles, searches, eviction and
// ageing.
//
// Who keeps what alive across an announcement: every announcement (types 0
// and 1) indicates a frame and so releases the adapter's Lock inside
// PacketRecvIndication. The ADAPTER lives on the caller's reference (see
// proto_mini/adapter.h). A record being removed is on neither list while its
// removal is announced, so nobody else can find it, remove it again or
// reuse it until it is pushed onto the free list. Any other record may be
// removed, added or reused meanwhile: walks that remove records count the
// table's removals around each removal and start again from the head when
// another removal happened, and an add checks that its record is still its
// own before handing it out.
#include "connection/entry_table.h"

#include "base/clock.h"
#include "base/debug.h"
#include "base/host.h"
#include "base/wire.h"
#include "connection/control_message.h"
#include "proto_mini/adapter.h"

#define CONTROL_NEW_ENTRY 0
#define CONTROL_ENTRY_REMOVED 1

#define FILTER_CLOSED_AGE 5
#define FILTER_PENDING_AGE 30
#define FILTER_IDLE_AGE 60  // records other than TCP

USHORT NextHandle = FILTER_FIRST_HANDLE;

namespace {

// The list order: Protocol in bits 0-7, the stored handle bytes read little
// endian in bits 16-31.
inline ULONG OrderKey(const FILTER* Entry) {
  return static_cast<ULONG>(Entry->Protocol) | static_cast<ULONG>(Entry->Handle) << 16;
}

// The handle given after Handle. The skips are applied until none applies
// (at most a few rounds), so that a skip never lands in another range: a
// handle in [ControlPort, TunnelPort] would be taken for the agent's own
// traffic.
USHORT HandleAfter(USHORT Handle) {
  const USHORT lo = Swap16(LoadRelaxed(MacBlock.ControlPort));
  const USHORT hi = Swap16(LoadRelaxed(MacBlock.TunnelPort));
  USHORT next = static_cast<USHORT>(Handle + 1);
  for (int round = 0; round < 4; round++) {
    USHORT skipped = next;
    if (lo <= skipped && skipped <= hi) skipped = static_cast<USHORT>(hi + 1);
    if (SIC_PORT_FIRST <= skipped && skipped <= SIC_PORT_LAST) {
      skipped = SIC_PORT_LAST + 1;
    } else if (skipped == 0) {
      skipped = FILTER_FIRST_HANDLE;
    }
    if (skipped == next) break;
    next = skipped;
  }
  return next;
}

// NextHandle is shared by all adapters, whose Locks do not exclude each
// other: it moves by compare and exchange so that two adapters never give
// the same handle.
USHORT TakeHandle() {
  USHORT handle = __atomic_load_n(&NextHandle, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&NextHandle, &handle, HandleAfter(handle), false, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
  return handle;
}

// The age of a record against a clock reading. A record used after the
// reading (during an announcement of the same walk) counts as just used,
// not as 2^32 - 1 seconds old.
inline ULONG AgeOf(const FILTER* Entry, ULONG Now) {
  const ULONG age = Now - Entry->LastUsed;
  return static_cast<LONG>(age) < 0 ? 0 : age;
}

inline BOOLEAN IsActive(const FILTER_TABLE_SPACE* Table, const FILTER* Entry) {
  return Entry->Prev != NULL || Table->FilterList == Entry;
}

BOOLEAN Expired(const FILTER* Entry, ULONG Now) {
  const ULONG age = AgeOf(Entry, Now);
  return ((Entry->Flags & FILTER_CLOSED) && age >= FILTER_CLOSED_AGE) ||
         (Entry->EntryProtocol != PROTOCOL_TCP && age >= FILTER_IDLE_AGE) ||
         ((Entry->Flags & FILTER_PENDING) && age >= FILTER_PENDING_AGE);
}

// Before the first record whose order key is not less than the entry's.
VOID InsertInOrder(FILTER_TABLE_SPACE* Table, FILTER* Entry) {
  const ULONG key = OrderKey(Entry);
  FILTER* previous = NULL;
  FILTER* next = Table->FilterList;
  while (next != NULL && OrderKey(next) < key) {
    previous = next;
    next = next->Next;
  }
  Entry->Prev = previous;
  Entry->Next = next;
  if (next != NULL) next->Prev = Entry;
  if (previous != NULL) {
    previous->Next = Entry;
  } else {
    Table->FilterList = Entry;
  }
}

VOID Unlink(FILTER_TABLE_SPACE* Table, FILTER* Entry) {
  if (Entry->Prev != NULL) {
    Entry->Prev->Next = Entry->Next;
  } else {
    Table->FilterList = Entry->Next;
  }
  if (Entry->Next != NULL) Entry->Next->Prev = Entry->Prev;
  Entry->Next = NULL;
  Entry->Prev = NULL;
}

FILTER* PopFree(FILTER_TABLE_SPACE* Table) {
  FILTER* entry = Table->FilterFreeList;
  if (entry != NULL) Table->FilterFreeList = entry->Next;
  return entry;
}

// The active record idle longest, not TCP only or any; the later one on a
// tie.
FILTER* Oldest(FILTER_TABLE_SPACE* Table, ULONG Now, BOOLEAN NotTcp) {
  FILTER* oldest = NULL;
  ULONG oldestAge = 0;
  for (FILTER* entry = Table->FilterList; entry != NULL; entry = entry->Next) {
    if (NotTcp && entry->EntryProtocol == PROTOCOL_TCP) continue;
    const ULONG age = AgeOf(entry, Now);
    if (oldest == NULL || age >= oldestAge) {
      oldest = entry;
      oldestAge = age;
    }
  }
  return oldest;
}

BOOLEAN Matches(const FILTER* Entry, const FILTER* Key) {
  if (Key->Flags & FILTER_MATCH_HANDLE) return Entry->SIC_IP == 0 && Entry->Handle == Key->Handle;
  if (Key->Flags & FILTER_MATCH_TUPLE) {
    return Entry->SIC_IP == 0 && Entry->DstPort == Key->DstPort && Entry->SrcPort == Key->SrcPort &&
           Entry->DstIpAddr == Key->DstIpAddr && Entry->SrcIpAddr == Key->SrcIpAddr;
  }
  if (Key->Flags & FILTER_SIC) {
    return Entry->SIC_PORT == Key->SIC_PORT && Entry->SIC_IP == Key->SIC_IP &&
           (Key->SIC_LocalSvrPort == 0 || Entry->SIC_LocalSvrPort == Key->SIC_LocalSvrPort);
  }
  return FALSE;
}

// Sequential handles (host order) fall into consecutive buckets.
inline ULONG HandleBucket(USHORT Handle) { return Swap16(Handle) & (FILTER_INDEX_BUCKETS - 1); }

inline ULONG TupleBucket(ULONG SrcIp, ULONG DstIp, USHORT SrcPort, USHORT DstPort) {
  ULONG mixed = SrcIp ^ (DstIp << 16 | DstIp >> 16) ^ (static_cast<ULONG>(SrcPort) << 16 | DstPort);
  mixed = (mixed ^ mixed >> 15) * 0x2C1B3C6Du;
  mixed = (mixed ^ mixed >> 12) * 0x297A2D39u;
  return (mixed ^ mixed >> 15) & (FILTER_INDEX_BUCKETS - 1);
}

inline USHORT PoolPosition(const FILTER_TABLE_SPACE* Table, const FILTER* Entry) {
  return static_cast<USHORT>(Entry - Table->Pool);
}

inline BOOLEAN InPool(const FILTER_TABLE_SPACE* Table, const FILTER* Entry) {
  return Entry >= Table->Pool && Entry < Table->Pool + FILTER_POOL_SIZE;
}

// One chain set of the index: heads per bucket, a link per pool position.
struct INDEX_CHAINS {
  USHORT* Head;
  USHORT* Next;
};

inline INDEX_CHAINS HandleChains(FILTER_TABLE_SPACE* Table) {
  return {Table->Index.HandleHead, Table->Index.HandleNext};
}
inline INDEX_CHAINS TupleChains(FILTER_TABLE_SPACE* Table) {
  return {Table->Index.TupleHead, Table->Index.TupleNext};
}

// The chain is a subsequence of the sorted list: the record goes where the
// list put it, before the first member whose order key is not less.
VOID ChainInsertInOrder(FILTER_TABLE_SPACE* Table, INDEX_CHAINS Chains, ULONG Bucket, FILTER* Entry) {
  const ULONG key = OrderKey(Entry);
  USHORT* link = &Chains.Head[Bucket];
  while (*link != FILTER_INDEX_NONE && OrderKey(&Table->Pool[*link]) < key) link = &Chains.Next[*link];
  const USHORT position = PoolPosition(Table, Entry);
  Chains.Next[position] = *link;
  *link = position;
}

VOID ChainAppend(FILTER_TABLE_SPACE* Table, INDEX_CHAINS Chains, ULONG Bucket, FILTER* Entry) {
  USHORT* link = &Chains.Head[Bucket];
  while (*link != FILTER_INDEX_NONE) link = &Chains.Next[*link];
  const USHORT position = PoolPosition(Table, Entry);
  Chains.Next[position] = FILTER_INDEX_NONE;
  *link = position;
}

VOID ChainRemove(FILTER_TABLE_SPACE* Table, INDEX_CHAINS Chains, ULONG Bucket, FILTER* Entry) {
  const USHORT position = PoolPosition(Table, Entry);
  USHORT* link = &Chains.Head[Bucket];
  while (*link != FILTER_INDEX_NONE && *link != position) link = &Chains.Next[*link];
  if (*link == position) *link = Chains.Next[position];
}

inline ULONG EntryTupleBucket(const FILTER* Entry) {
  return TupleBucket(Entry->SrcIpAddr, Entry->DstIpAddr, Entry->SrcPort, Entry->DstPort);
}

VOID IndexInsert(FILTER_TABLE_SPACE* Table, FILTER* Entry) {
  ChainInsertInOrder(Table, HandleChains(Table), HandleBucket(Entry->Handle), Entry);
  ChainInsertInOrder(Table, TupleChains(Table), EntryTupleBucket(Entry), Entry);
}

VOID IndexRemove(FILTER_TABLE_SPACE* Table, FILTER* Entry) {
  ChainRemove(Table, HandleChains(Table), HandleBucket(Entry->Handle), Entry);
  ChainRemove(Table, TupleChains(Table), EntryTupleBucket(Entry), Entry);
}

VOID IndexClear(FILTER_TABLE_SPACE* Table) {
  for (ULONG i = 0; i < FILTER_INDEX_BUCKETS; i++) {
    Table->Index.HandleHead[i] = FILTER_INDEX_NONE;
    Table->Index.TupleHead[i] = FILTER_INDEX_NONE;
  }
}

FILTER* ChainFirstMatch(FILTER_TABLE_SPACE* Table, INDEX_CHAINS Chains, ULONG Bucket, const FILTER* Key) {
  for (USHORT at = Chains.Head[Bucket]; at != FILTER_INDEX_NONE; at = Chains.Next[at]) {
    FILTER* entry = &Table->Pool[at];
    if (Matches(entry, Key)) return entry;
  }
  return NULL;
}

// The kernel's DbgPrint pads pointers with "%08p"; the compilers' printf
// check does not know that form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
VOID TraceChecking(const FILTER* Entry) {
  DbgPrint("Checking filter %08p: Flags=%08x, SIC_IP=%08x, %08x:%d --> %08x:%d  Protocol=%d Handle = %04x\n",
           static_cast<const VOID*>(Entry), Entry->Flags, Entry->SIC_IP, Swap32(Entry->SrcIpAddr),
           Swap16(Entry->SrcPort), Swap32(Entry->DstIpAddr), Swap16(Entry->DstPort), Entry->Protocol,
           Entry->Handle);
}
#pragma GCC diagnostic pop

}  // namespace

VOID EntryTableResetImage() { NextHandle = FILTER_FIRST_HANDLE; }

VOID FilterInit(ADAPTER* Adapter) {
  FILTER_TABLE_SPACE* table = &Adapter->FilterTable;
  table->FilterList = NULL;
  table->FilterFreeList = NULL;
  table->Removals = 0;
  IndexClear(table);
  for (ULONG i = 0; i < FILTER_POOL_SIZE; i++) {
    table->Pool[i].Next = table->FilterFreeList;
    table->Pool[i].Prev = NULL;
    table->FilterFreeList = &table->Pool[i];
  }
}

FILTER* FilterAddEntry(ADAPTER* Adapter, const FILTER* Template) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FILTER_TABLE_SPACE* table = &Adapter->FilterTable;
  DBGPRINT(DBG_FILTER, "==> %s\n", "FilterAddEntry");
  FILTER* entry = PopFree(table);
  if (entry == NULL) entry = FilterLRURemoveEntry(Adapter);
  if (entry == NULL) {
    DbgPrint("FilterAddEntry: Failed to add new entry\n");
    return NULL;
  }
  *entry = *Template;
  entry->Next = NULL;
  entry->Prev = NULL;
  // Held packets belong to the record that held them, never to a copy.
  entry->PendingHead = NULL;
  entry->PendingTail = NULL;
  if (!(entry->Flags & FILTER_SIC)) {
    entry->SIC_IP = 0;
    entry->SIC_PORT = 0;
    entry->SIC_LocalSvrPort = 0;
    entry->Handle = Swap16(TakeHandle());
    entry->ProxyPort = entry->Handle;
  }
  entry->LastUsed = SecondsClock();
  InsertInOrder(table, entry);
  IndexInsert(table, entry);
  if (!(entry->Flags & FILTER_SIC)) {
    entry->Flags |= FILTER_PENDING;
    const ULONG removals = table->Removals;
    const USHORT handle = entry->Handle;
    FilterSendControlMessageUDP(Adapter, entry, CONTROL_NEW_ENTRY);
    // While the Lock was out the record may have been removed, or removed
    // and given to another connection: then the caller gets none.
    if (table->Removals != removals &&
        (!IsActive(table, entry) || (entry->Flags & FILTER_SIC) || entry->Handle != handle)) {
      entry = NULL;
    }
  }
  DBGPRINT(DBG_FILTER, "<== %s\n", "FilterAddEntry");
  return entry;
}

FILTER* FilterSearch(ADAPTER* Adapter, const FILTER* Key) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  FILTER* found = FilterSearchAdapter(Adapter, Key);
  LOCK_RELEASE(&GlobalLock, "Read lock");
  return found;
}

FILTER* FilterSearchAdapter(ADAPTER* Adapter, const FILTER* Key) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  ASSERT_LOCK_HELD(&GlobalLock);
  const BOOLEAN trace = (DebugFlags() & DBG_CLASSIFY) != 0;
  if (trace) {
    DbgPrint("Searching Adapter %p for: %08x:%d --> %08x:%d Protocol=%d Handle = %04x\n",
             static_cast<PVOID>(Adapter), Key->SrcIpAddr, Swap16(Key->SrcPort), Key->DstIpAddr,
             Swap16(Key->DstPort), Key->Protocol, Key->Handle);
  }
  // Traced, the walk runs, so that every record it tests is printed.
  FILTER* entry = trace ? FilterWalkFirstMatch(Adapter, Key, TRUE) : FilterIndexFirstMatch(Adapter, Key);
  if (entry != NULL) entry->LastUsed = SecondsClock();
  return entry;
}

FILTER* FilterWalkFirstMatch(ADAPTER* Adapter, const FILTER* Key, BOOLEAN Trace) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FILTER* entry = Adapter->FilterTable.FilterList;
  for (; entry != NULL; entry = entry->Next) {
    if (Trace) TraceChecking(entry);
    if (Matches(entry, Key)) break;
  }
  return entry;
}

FILTER* FilterIndexFirstMatch(ADAPTER* Adapter, const FILTER* Key) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FILTER_TABLE_SPACE* table = &Adapter->FilterTable;
  if (Key->Flags & FILTER_MATCH_HANDLE) {
    return ChainFirstMatch(table, HandleChains(table), HandleBucket(Key->Handle), Key);
  }
  if (Key->Flags & FILTER_MATCH_TUPLE) {
    return ChainFirstMatch(table, TupleChains(table),
                           TupleBucket(Key->SrcIpAddr, Key->DstIpAddr, Key->SrcPort, Key->DstPort), Key);
  }
  // SIC searches (a new connection's, the agent's) are not indexed.
  return FilterWalkFirstMatch(Adapter, Key, FALSE);
}

ULONG FilterIndexHandleBucket(USHORT Handle) { return HandleBucket(Handle); }

ULONG FilterIndexTupleBucket(const FILTER* Entry) { return EntryTupleBucket(Entry); }

VOID FilterIndexRebuild(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FILTER_TABLE_SPACE* table = &Adapter->FilterTable;
  IndexClear(table);
  for (FILTER* entry = table->FilterList; entry != NULL; entry = entry->Next) {
    if (!InPool(table, entry)) {
      ASSERT_TEXT(InPool(table, entry), "InPool(table, entry)");
      continue;
    }
    ChainAppend(table, HandleChains(table), HandleBucket(entry->Handle), entry);
    ChainAppend(table, TupleChains(table), EntryTupleBucket(entry), entry);
  }
}

VOID FilterRemoveEntry(ADAPTER* Adapter, FILTER* Entry) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FILTER_TABLE_SPACE* table = &Adapter->FilterTable;
  DBGPRINT(DBG_FILTER, "==>FilterRemoveEntry\n");
  // A record removed already (a caller's pointer kept across a release) is
  // left alone: pushed twice, the free list would loop.
  if (IsActive(table, Entry)) {
    Unlink(table, Entry);
    IndexRemove(table, Entry);
    table->Removals++;
    // Packets a type-2 answer has not released yet go too: none is lost.
    if ((Entry->Flags & FILTER_PENDING) || Entry->PendingHead != NULL) FilterRemovePackets(Adapter, Entry);
    FilterSendControlMessageUDP(Adapter, Entry, CONTROL_ENTRY_REMOVED);
    Entry->Prev = NULL;
    Entry->Next = table->FilterFreeList;
    table->FilterFreeList = Entry;
  }
  DBGPRINT(DBG_FILTER, "<==FilterRemoveEntry\n");
}

VOID FilterRemovePackets(ADAPTER* Adapter, FILTER* Entry) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  DBGPRINT(DBG_FILTER, "==>FilterRemovePackets\n");
  QZPACKET* packet = Entry->PendingHead;
  Entry->PendingHead = NULL;
  Entry->PendingTail = NULL;
  while (packet != NULL) {
    QZPACKET* next = static_cast<QZPACKET*>(HostField<PVOID>(packet, QzLayoutNextPacket));
    // Its descriptor back to the free queue, the packet to the host.
    ReleaseOwnFrame(Adapter, packet);
    packet = next;
  }
  DBGPRINT(DBG_FILTER, "<==FilterRemovePackets\n");
}

VOID FilterHoldPacket(FILTER* Entry, QZPACKET* Packet) {
  HostField<PVOID>(Packet, QzLayoutNextPacket) = NULL;
  if (Entry->PendingHead == NULL) {
    Entry->PendingHead = Packet;
  } else {
    HostField<PVOID>(Entry->PendingTail, QzLayoutNextPacket) = Packet;
  }
  Entry->PendingTail = Packet;
}

FILTER* FilterLRURemoveEntry(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FILTER_TABLE_SPACE* table = &Adapter->FilterTable;
  DBGPRINT(DBG_FILTER, "==>FilterLRURemoveEntry\n");
  const ULONG now = SecondsClock();
  FILTER* pOldFilter = Oldest(table, now, TRUE);
  if (pOldFilter == NULL) {
    DbgPrint("FilterLRURemoveEntry: Unexpected Didn't find any UDP filter entry to remove\n");
    pOldFilter = Oldest(table, now, FALSE);
  }
  if (pOldFilter == NULL) {
    ASSERT_TEXT(pOldFilter != NULL, "pOldFilter != NULL");
    return NULL;
  }
  FilterRemoveEntry(Adapter, pOldFilter);
  // Normally the record just freed; none when others took every free
  // record while the removal was announced.
  FILTER* entry = PopFree(table);
  DBGPRINT(DBG_FILTER, "<==FilterLRURemoveEntry\n");
  return entry;
}

VOID FilterCheckEntries(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FILTER_TABLE_SPACE* table = &Adapter->FilterTable;
  const ULONG now = SecondsClock();
  FILTER* pFilter = table->FilterList;
  while (pFilter != NULL) {
    if (pFilter->Next == pFilter) {
      // A record linked to itself would hold the walk for ever.
      ASSERT_TEXT(pFilter->Next != pFilter, "pFilter->Next != pFilter");
      break;
    }
    if (!Expired(pFilter, now)) {
      pFilter = pFilter->Next;
      continue;
    }
    FILTER* next = pFilter->Next;
    const ULONG removals = table->Removals;
    FilterRemoveEntry(Adapter, pFilter);
    // The successor is still active unless someone else removed records
    // while the Lock was out; then start again from the head.
    pFilter = table->Removals == removals + 1 ? next : table->FilterList;
  }
}

VOID FilterClearEntries(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FILTER_TABLE_SPACE* table = &Adapter->FilterTable;
  // Records added while a removal is announced are cleared too.
  while (table->FilterList != NULL) FilterRemoveEntry(Adapter, table->FilterList);
}
