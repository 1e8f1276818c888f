// The per-adapter table of redirected connections (filter entries): a pool
// of 3072 records inside the ADAPTER, on an active list kept in order (and
// indexed by handle and by tuple) and a free list. Every operation runs
// under the adapter's Lock.
#pragma once

#include <cstddef>

#include "base/contract.h"
#include "host/qz.h"
#include "kernel/ntos.h"

#define FILTER_POOL_SIZE 3072
#define FILTER_OPTIONS_LENGTH 40

// Ports of the agent's SIC connections (host order); handles skip them.
#define SIC_PORT_FIRST 46780
#define SIC_PORT_LAST 56780

// The first handle, and where the handles start again after a wrap.
#define FILTER_FIRST_HANDLE 8192

// Flags: the match mode of a search key, or the state of a record.
#define FILTER_MATCH_TUPLE 0x01   // key: source and destination addresses and ports
#define FILTER_MATCH_HANDLE 0x02  // key: the handle
#define FILTER_PENDING 0x08       // announced, not yet answered; packets may be held
#define FILTER_CLOSED 0x10        // closed or reset; aged out after 5 seconds
#define FILTER_ALT_PORT 0x20      // AltPort is valid
#define FILTER_SIC 0x40           // a SIC record (key: match on the SIC fields)

// CloseState bits.
#define FILTER_CLOSE_APPLICATION 0x1  // FIN seen from the application side
#define FILTER_CLOSE_PROXY 0x2        // FIN seen from the proxy side

struct ADAPTER;

// A connection or SIC record. Addresses and ports as stored in frames
// (network order); "the application's packets" are those the local
// application sent on the connection before redirection.
struct FILTER {
  FILTER* Next;
  FILTER* Prev;          // none at the head and on the free list
  UCHAR Protocol;        // part of the list order
  USHORT Handle;         // key of handle searches; ProxyPort's value in connection records
  UCHAR RemoteMac[6];    // destination of the application's packets
  UCHAR LocalMac[6];     // their source
  UCHAR EntryProtocol;   // what eviction, ageing and the entry query read
  ULONG SrcIpAddr;       // the application's address
  ULONG DstIpAddr;
  USHORT SrcPort;
  USHORT DstPort;
  ULONG SIC_IP;          // 0 in connection records
  USHORT SIC_PORT;
  USHORT SIC_LocalSvrPort;
  USHORT AltPort;        // valid with FILTER_ALT_PORT
  USHORT ProxyPort;      // the source port the proxy sees; 0 in SIC records
  ULONG AckNumber;       // TCP: the acknowledgment of the segment the record was made from
  ULONG EndSeqNumber;    // TCP: its sequence number plus its payload length
  ULONG Flags;           // FILTER_*
  ULONG LastUsed;        // seconds clock at the last add or successful search
  QZPACKET* PendingHead; // held packets, chained through NextPacket
  QZPACKET* PendingTail;
  USHORT TcpOptionsLen;  // 0 to 40
  UCHAR TcpOptions[FILTER_OPTIONS_LENGTH];
  USHORT CloseState;     // FILTER_CLOSE_*
  UCHAR Tos;             // last TOS of the application's packets
  UCHAR ReturnTos;       // TOS written towards the application
};
static_assert(sizeof(FILTER) == 144);
static_assert(offsetof(FILTER, Protocol) == 16);
static_assert(offsetof(FILTER, Handle) == 18);
static_assert(offsetof(FILTER, RemoteMac) == 20);
static_assert(offsetof(FILTER, LocalMac) == 26);
static_assert(offsetof(FILTER, EntryProtocol) == 32);
static_assert(offsetof(FILTER, SrcIpAddr) == 36);
static_assert(offsetof(FILTER, SIC_IP) == 48);
static_assert(offsetof(FILTER, ProxyPort) == 58);
static_assert(offsetof(FILTER, AckNumber) == 60);
static_assert(offsetof(FILTER, Flags) == 68);
static_assert(offsetof(FILTER, LastUsed) == 72);
static_assert(offsetof(FILTER, PendingHead) == 80);
static_assert(offsetof(FILTER, TcpOptionsLen) == 96);
static_assert(offsetof(FILTER, TcpOptions) == 98);
static_assert(offsetof(FILTER, CloseState) == 138);
static_assert(offsetof(FILTER, ReturnTos) == 141);

// Searches by handle and by tuple go through two hash indexes over the
// active list, so that their cost does not grow with the table. Each chain
// links pool positions in list order, so the first match on a chain is the
// first match of the list. The Handle, Protocol and tuple of an active
// record never change: the index is keyed on them.
#define FILTER_INDEX_BUCKETS 1024  // a power of two
#define FILTER_INDEX_NONE 0xFFFF   // end of a chain
static_assert((FILTER_INDEX_BUCKETS & (FILTER_INDEX_BUCKETS - 1)) == 0);
static_assert(FILTER_POOL_SIZE < FILTER_INDEX_NONE);

struct FILTER_INDEX {
  USHORT HandleHead[FILTER_INDEX_BUCKETS];
  USHORT TupleHead[FILTER_INDEX_BUCKETS];
  USHORT HandleNext[FILTER_POOL_SIZE];  // by pool position
  USHORT TupleNext[FILTER_POOL_SIZE];
};

struct FILTER_TABLE_SPACE {
  FILTER* FilterList;      // active, in ascending order of Protocol and the swapped Handle
  FILTER* FilterFreeList;
  FILTER Pool[FILTER_POOL_SIZE];
  // Records taken off the active list, ever: a walk that released the Lock
  // during a removal sees from it whether anyone else removed one.
  ULONG Removals;
  FILTER_INDEX Index;  // changed with the active list, under the same Lock
};

// The handle the next connection record receives (host order), shared by
// all adapters; changed under an adapter's Lock, by compare and exchange
// because the Locks of two adapters do not exclude each other.
extern USHORT NextHandle;

// At bind, before the adapter is listed: every record on the free list.
VOID FilterInit(ADAPTER* Adapter);
// A record filled from Template and inserted in order; a connection record
// (no FILTER_SIC) gets a handle, is pending and is announced. None when no
// record can be had, even by eviction, or when the record was removed while
// its announcement released the Lock.
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
FILTER* FilterAddEntry(ADAPTER* Adapter, const FILTER* Template);
// The first active record that matches Key (its Flags choose the mode),
// under GlobalLock as well; a match's LastUsed becomes now.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_not_held_(GlobalLock)
FILTER* FilterSearch(ADAPTER* Adapter, const FILTER* Key);
_Requires_lock_held_(Adapter->Lock) _Requires_lock_held_(GlobalLock)
FILTER* FilterSearchAdapter(ADAPTER* Adapter, const FILTER* Key);
// The first active record that matches Key, found by walking the list from
// its head (each record tested is printed with Trace), or through the index;
// both leave LastUsed alone. The walk is what the index must agree with.
_Requires_lock_held_(Adapter->Lock)
FILTER* FilterWalkFirstMatch(ADAPTER* Adapter, const FILTER* Key, BOOLEAN Trace);
_Requires_lock_held_(Adapter->Lock)
FILTER* FilterIndexFirstMatch(ADAPTER* Adapter, const FILTER* Key);
// The chains a record with these keys is on, by handle and by tuple: a
// check of the index can look at just the chains a change touched.
ULONG FilterIndexHandleBucket(USHORT Handle);
ULONG FilterIndexTupleBucket(const FILTER* Entry);
// The index made again from the active list as it is linked, for lists
// linked by hand; every record on it must come from the pool.
_Requires_lock_held_(Adapter->Lock)
VOID FilterIndexRebuild(ADAPTER* Adapter);
// Off the active list, its held packets discarded, announced as removed,
// onto the free list. May release the Lock (announcement), while the record
// is on neither list. A record not on the active list is left alone.
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
VOID FilterRemoveEntry(ADAPTER* Adapter, FILTER* Entry);
// Discards the packets held on Entry, their descriptors back to the pool.
_Requires_lock_held_(Adapter->Lock)
VOID FilterRemovePackets(ADAPTER* Adapter, FILTER* Entry);
// Appends Packet to the packets held on Entry.
_Requires_lock_held_(Adapter->Lock)
VOID FilterHoldPacket(FILTER* Entry, QZPACKET* Packet);
// Evicts the least recently used record (not TCP first) and hands it out;
// none when there is nothing to evict or the free list is empty again once
// the removal's announcement has released the Lock.
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
FILTER* FilterLRURemoveEntry(ADAPTER* Adapter);
// Ageing, from the adapter's one-second timer. Each removal may release the
// Lock; every record that qualifies is removed all the same.
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
VOID FilterCheckEntries(ADAPTER* Adapter);
// Removes every record, as FilterRemoveEntry does, until the list is empty
// (records added while a removal released the Lock included).
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
VOID FilterClearEntries(ADAPTER* Adapter);

VOID EntryTableResetImage();
