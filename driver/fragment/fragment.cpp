// The fragment table: a fixed pool of records on an ordered active list and
// a free list, the fragments of each datagram held on its record in offset
// order, handed up together once the datagram is whole, aged out otherwise.
//
// Who keeps what alive while a completed datagram is handed up: each
// PacketRecvIndication releases the adapter's Lock. Before the first one
// the chain is detached from its record and the record is freed, so ageing,
// eviction or clearing meanwhile can neither release those fragments nor
// act on the record (which may be reused at once; it is not touched again).
// The fragments not yet handed up are held by this walk alone, on its own
// stack, until each goes to the host; the ADAPTER lives on the caller's
// reference (see proto_mini/adapter.h). Nothing else here releases the Lock,
// so every other walk sees a table that does not change under it.
#include "fragment/fragment.h"

#include <cstring>

#include "base/actions.h"
#include "base/checksum.h"
#include "base/clock.h"
#include "base/debug.h"
#include "base/host.h"
#include "base/wire.h"
#include "proto_mini/adapter.h"

#define FRAGMENT_AGE_SECONDS 2

LONG volatile FragmentRemovePacketsCalls;
LONG volatile FragmentRemovePacketsSkipped;

namespace {

// The list order: the stored identification bytes read little endian.
inline ULONG OrderKey(const FRAGMENT* Fragment) {
  UCHAR bytes[sizeof(Fragment->Id)];
  std::memcpy(bytes, &Fragment->Id, sizeof(bytes));
  return static_cast<ULONG>(bytes[0]) | static_cast<ULONG>(bytes[1]) << 8;
}

// The reassembly fields of a held packet.
inline PVOID& NextPacket(QZPACKET* Packet) { return HostField<PVOID>(Packet, QzLayoutNextPacket); }
inline PVOID& PrevPacket(QZPACKET* Packet) { return HostField<PVOID>(Packet, QzLayoutPrevPacket); }
inline USHORT& IpHeaderLength(QZPACKET* Packet) { return HostField<USHORT>(Packet, QzLayoutIpHeaderLength); }
inline USHORT& IpPayloadLength(QZPACKET* Packet) { return (&HostField<USHORT>(Packet, QzLayoutIpPayloadLength))[0]; }
inline USHORT& FragmentOffset(QZPACKET* Packet) { return (&HostField<USHORT>(Packet, QzLayoutIpPayloadLength))[1]; }
inline PUCHAR PacketIp(QZPACKET* Packet) { return static_cast<PUCHAR>(PacketIpHeader(Packet)); }
inline QZPACKET* NextOf(QZPACKET* Packet) { return static_cast<QZPACKET*>(NextPacket(Packet)); }

VOID Unlink(FRAGMENT_TABLE_SPACE* Table, FRAGMENT* Fragment) {
  if (Fragment->Prev != NULL) {
    Fragment->Prev->Next = Fragment->Next;
  } else {
    Table->FragmentList = Fragment->Next;
  }
  if (Fragment->Next != NULL) Fragment->Next->Prev = Fragment->Prev;
  Fragment->Next = NULL;
  Fragment->Prev = NULL;
}

// Before the first record whose order key is not less than the new one's.
VOID InsertInOrder(FRAGMENT_TABLE_SPACE* Table, FRAGMENT* Fragment) {
  const ULONG key = OrderKey(Fragment);
  FRAGMENT* previous = NULL;
  FRAGMENT* next = Table->FragmentList;
  while (next != NULL && OrderKey(next) < key) {
    previous = next;
    next = next->Next;
  }
  Fragment->Prev = previous;
  Fragment->Next = next;
  if (next != NULL) next->Prev = Fragment;
  if (previous != NULL) {
    previous->Next = Fragment;
  } else {
    Table->FragmentList = Fragment;
  }
}

FRAGMENT* PopFree(FRAGMENT_TABLE_SPACE* Table) {
  FRAGMENT* fragment = Table->FragmentFreeList;
  if (fragment != NULL) {
    Table->FragmentFreeList = fragment->Next;
    fragment->Next = NULL;
  }
  return fragment;
}

VOID PushFree(FRAGMENT_TABLE_SPACE* Table, FRAGMENT* Fragment) {
  Fragment->Prev = NULL;
  Fragment->Next = Table->FragmentFreeList;
  Table->FragmentFreeList = Fragment;
}

// The fields reassembly reads, from the packet's IPv4 header.
VOID SetFragmentFields(QZPACKET* Packet, PUCHAR IpHeader) {
  const ULONG headerLength = IpHeaderBytes(IpHeader);
  const ULONG totalLength = WireRead16(IpHeader + IP_TOTAL_LENGTH);
  PacketIpHeader(Packet) = IpHeader;
  IpHeaderLength(Packet) = static_cast<USHORT>(headerLength);
  IpPayloadLength(Packet) = static_cast<USHORT>(totalLength > headerLength ? totalLength - headerLength : 0);
  // In bytes, kept to 16 bits: the flag bits drop out.
  FragmentOffset(Packet) = static_cast<USHORT>(WireRead16(IpHeader + IP_FRAGMENT) * 8);
}

// Into the chain before the first packet of a greater offset; one of an
// offset already held goes after it.
VOID InsertPacket(FRAGMENT* Fragment, QZPACKET* Packet) {
  const USHORT offset = FragmentOffset(Packet);
  QZPACKET* previous = NULL;
  QZPACKET* next = Fragment->Packets;
  while (next != NULL && FragmentOffset(next) <= offset) {
    previous = next;
    next = NextOf(next);
  }
  NextPacket(Packet) = next;
  PrevPacket(Packet) = previous;
  if (next != NULL) PrevPacket(next) = Packet;
  if (previous != NULL) {
    NextPacket(previous) = Packet;
  } else {
    Fragment->Packets = Packet;
  }
}

}  // namespace

VOID FragmentResetImage() {
  FragmentRemovePacketsCalls = 0;
  FragmentRemovePacketsSkipped = 0;
}

VOID FragmentInit(ADAPTER* Adapter) {
  DBGPRINT(DBG_FRAGMENT, "==>FragmentInit\n");
  FRAGMENT_TABLE_SPACE* table = &Adapter->FragmentTable;
  table->FragmentList = NULL;
  table->FragmentFreeList = NULL;
  for (ULONG i = 0; i < FRAGMENT_POOL_SIZE; i++) {
    std::memset(&table->Pool[i], 0, sizeof(table->Pool[i]));
    PushFree(table, &table->Pool[i]);
  }
  DBGPRINT(DBG_FRAGMENT, "<==FragmentInit\n");
}

ULONG FragmentCheckPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG FrameLength, PUCHAR IpHeader) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  UNREFERENCED_PARAMETER(FrameLength);
  DBGPRINT(DBG_FRAGMENT, "==>FragmentCheckPacket\n");
  const USHORT id = WireStored16(IpHeader + IP_ID);
  const UCHAR protocol = IpHeader[IP_PROTOCOL];
  FRAGMENT* pFragment = FragmentLookup(Adapter, id, protocol);
  if (pFragment == NULL) {
    FRAGMENT fragment = {};
    fragment.Id = id;
    fragment.Protocol = protocol;
    pFragment = FragmentAddEntry(Adapter, &fragment);
  }
  if (pFragment == NULL) {
    // Not to be had while records are only ever free or active, but the
    // copy must not be lost if it happens: it is given back and dropped.
    ASSERT_TEXT(pFragment != NULL, "pFragment != NULL");
    ReleaseOwnFrame(Adapter, Packet);
    Adapter->RejectedCopies++;
    return FilterActionConsumed;
  }

  SetFragmentFields(Packet, IpHeader);
  const BOOLEAN last = (WireRead16(IpHeader + IP_FRAGMENT) & IP_MORE_FRAGMENTS) == 0;
  if (!(pFragment->Flags & FRAGMENT_FIRST_HELD)) {
    pFragment->Packets = Packet;
    NextPacket(Packet) = NULL;
    PrevPacket(Packet) = NULL;
    pFragment->Flags |= FRAGMENT_FIRST_HELD;
    // A later fragment may start the chain; the last one still counts, or
    // its datagram could never complete.
    if (!last) return FilterActionQueued;
  } else {
    InsertPacket(pFragment, Packet);
  }
  if (last) pFragment->Flags |= FRAGMENT_LAST_HELD;
  if (pFragment->Flags & FRAGMENT_LAST_HELD) return FragmentReassemble(Adapter, pFragment);
  DBGPRINT(DBG_FRAGMENT, "<==FragmentCheckPacket\n");
  return FilterActionQueued;
}

ULONG FragmentReassemble(ADAPTER* Adapter, FRAGMENT* Fragment) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  DBGPRINT(DBG_FRAGMENT, "==>FragmentReassemble\n");
  USHORT expected = 0;
  for (QZPACKET* packet = Fragment->Packets; packet != NULL; packet = NextOf(packet)) {
    if (FragmentOffset(packet) != expected) return FilterActionQueued;
    expected = static_cast<USHORT>(expected + IpPayloadLength(packet));
  }
  FragmentRecomputeChecksum(Adapter, Fragment);

  // The chain leaves its record, and the record the table, before the Lock
  // is first released: nothing else can reach either from here on.
  QZPACKET* packet = Fragment->Packets;
  Fragment->Packets = NULL;
  FragmentRemoveEntry(Adapter, Fragment);
  while (packet != NULL) {
    QZPACKET* next = NextOf(packet);
    NextPacket(packet) = NULL;
    PrevPacket(packet) = NULL;
    PacketRecvIndication(Adapter, packet);
    Adapter->IndicatedCopies++;
    packet = next;
  }
  DBGPRINT(DBG_FRAGMENT, "<==FragmentReassemble\n");
  return FilterActionConsumed;
}

VOID FragmentRecomputeChecksum(ADAPTER* Adapter, FRAGMENT* Fragment) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  DBGPRINT(DBG_FRAGMENT, "==>FragmentRecomputeChecksum\n");
  QZPACKET* first = Fragment->Packets;
  if (first != NULL) {
    PUCHAR firstIp = PacketIp(first);
    if (Fragment->Protocol == PROTOCOL_UDP && IpPayloadLength(first) >= UDP_HEADER_LENGTH) {
      // No checksum: the later fragments' payload is not summed again.
      PUCHAR checksum = firstIp + IpHeaderLength(first) + UDP_CHECKSUM;
      checksum[0] = 0;
      checksum[1] = 0;
    }
    for (QZPACKET* packet = NextOf(first); packet != NULL; packet = NextOf(packet)) {
      PUCHAR ip = PacketIp(packet);
      RtlCopyMemory(ip + IP_SRC, firstIp + IP_SRC, 4);
      RtlCopyMemory(ip + IP_DST, firstIp + IP_DST, 4);
      ComputeChecksum(ip, ip + IP_CHECKSUM, NULL, IpHeaderLength(packet));
    }
  }
  DBGPRINT(DBG_FRAGMENT, "<==FragmentRecomputeChecksum\n");
}

FRAGMENT* FragmentAddEntry(ADAPTER* Adapter, const FRAGMENT* Template) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FRAGMENT_TABLE_SPACE* table = &Adapter->FragmentTable;
  DBGPRINT(DBG_FRAGMENT, "==>FragmentAddEntry\n");
  FRAGMENT* fragment = PopFree(table);
  if (fragment == NULL) fragment = FragmentLRURemoveEntry(Adapter);
  if (fragment == NULL) {
    DbgPrint("FragmentAddEntry: Failed to add new entry\n");
    return NULL;
  }
  fragment->Id = Template->Id;
  fragment->Protocol = Template->Protocol;
  fragment->Flags = Template->Flags;
  fragment->Packets = Template->Packets;
  fragment->Next = NULL;
  fragment->Prev = NULL;
  fragment->Created = SecondsClock();
  InsertInOrder(table, fragment);
  DBGPRINT(DBG_FRAGMENT, "<==FragmentAddEntry\n");
  return fragment;
}

FRAGMENT* FragmentLRURemoveEntry(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FRAGMENT_TABLE_SPACE* table = &Adapter->FragmentTable;
  DBGPRINT(DBG_FRAGMENT, "==>FragmentLRURemoveEntry\n");
  const ULONG now = SecondsClock();
  FRAGMENT* pOldFragment = NULL;
  ULONG oldest = 0;
  for (FRAGMENT* fragment = table->FragmentList; fragment != NULL; fragment = fragment->Next) {
    const ULONG age = now - fragment->Created;
    if (pOldFragment == NULL || age >= oldest) {
      pOldFragment = fragment;
      oldest = age;
    }
  }
  FRAGMENT* free = NULL;
  if (pOldFragment == NULL) {
    ASSERT_TEXT(pOldFragment != NULL, "pOldFragment != NULL");
  } else {
    FragmentRemoveEntry(Adapter, pOldFragment);
    free = PopFree(table);
  }
  DBGPRINT(DBG_FRAGMENT, "<==FragmentLRURemoveEntry\n");
  return free;
}

VOID FragmentRemoveEntry(ADAPTER* Adapter, FRAGMENT* Fragment) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FRAGMENT_TABLE_SPACE* table = &Adapter->FragmentTable;
  DBGPRINT(DBG_FRAGMENT, "==>FragmentRemoveEntry\n");
  Unlink(table, Fragment);
  if (Fragment->Packets != NULL) {
    // Always released: a chain being handed up is no longer on any record,
    // so outstanding indications are never these packets.
    const LONG calls = InterlockedIncrement(&FragmentRemovePacketsCalls);
    DBGPRINT(DBG_WARN, "Number of Calls to FragmentRemovePackets %u\n", static_cast<ULONG>(calls));
    FragmentRemovePackets(Adapter, Fragment);
  }
  PushFree(table, Fragment);
  DBGPRINT(DBG_FRAGMENT, "<==FragmentRemoveEntry\n");
}

VOID FragmentRemovePackets(ADAPTER* Adapter, FRAGMENT* Fragment) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  DBGPRINT(DBG_FRAGMENT, "==>FragmentRemovePackets\n");
  QZPACKET* packet = Fragment->Packets;
  Fragment->Packets = NULL;
  while (packet != NULL) {
    QZPACKET* next = NextOf(packet);
    auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(packet));
    if (descriptor != NULL) {
      descriptor->HostBuffer = NULL;
      PushQueueAtTail(&Adapter->CoalesceFreeQueue, descriptor);
    }
    PacketCompletionContext(packet) = NULL;
    FreePacket(packet, 1);
    packet = next;
  }
  DBGPRINT(DBG_FRAGMENT, "<==FragmentRemovePackets\n");
}

FRAGMENT* FragmentLookup(ADAPTER* Adapter, USHORT Id, UCHAR Protocol) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  for (FRAGMENT* fragment = Adapter->FragmentTable.FragmentList; fragment != NULL; fragment = fragment->Next) {
    if (fragment->Id == Id && fragment->Protocol == Protocol) return fragment;
  }
  return NULL;
}

VOID FragmentCheckEntries(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  const ULONG now = SecondsClock();
  FRAGMENT* next = NULL;
  for (FRAGMENT* fragment = Adapter->FragmentTable.FragmentList; fragment != NULL; fragment = next) {
    next = fragment->Next;
    if (now - fragment->Created >= FRAGMENT_AGE_SECONDS) FragmentRemoveEntry(Adapter, fragment);
  }
}

VOID FragmentClearEntries(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  DBGPRINT(DBG_FRAGMENT, "==>FragmentClearEntries\n");
  while (Adapter->FragmentTable.FragmentList != NULL) {
    FragmentRemoveEntry(Adapter, Adapter->FragmentTable.FragmentList);
  }
  DBGPRINT(DBG_FRAGMENT, "<==FragmentClearEntries\n");
}
