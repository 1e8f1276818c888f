// The copy of a sent packet into a coalescing slice of the adapter's pool,
// with a gap for encapsulation or a connection's TCP options merged in.
#include "proto_mini/packet_copy.h"

#include "base/debug.h"
#include "base/host.h"
#include "base/mac_block.h"
#include "base/wire.h"
#include "connection/entry_table.h"
#include "proto_mini/adapter.h"
#include "proto_mini/tcp_options.h"

#define PACKET_INFO_ALL 0xFFFFFFFFu

namespace {

const char kDescriptorInPool[] =
    "((ULONG*)(pCoalDesc) >= (ULONG*)(pAdapter->CoalesceDesc)) && ((ULONG*)(pCoalDesc) < "
    "(ULONG*)((pAdapter->CoalesceDesc) + (pAdapter->CoalesceDescLen)))";
const char kSliceInPool[] =
    "((ULONG*)(pCoalDesc->Buffer) >= (ULONG*)(pAdapter->CoalesceBuffer)) && ((ULONG*)(pCoalDesc->Buffer) < "
    "(ULONG*)((pAdapter->CoalesceBuffer) + (pAdapter->CoalesceBufferLen)))";
const char kWriteInPool[] =
    "((ULONG*)(pCoalBuffer) >= (ULONG*)(pAdapter->CoalesceBuffer)) && ((ULONG*)(pCoalBuffer) < "
    "(ULONG*)((pAdapter->CoalesceBuffer) + (pAdapter->CoalesceBufferLen)))";

BOOLEAN InCoalesceBuffer(const ADAPTER* Adapter, const UCHAR* Position) {
  return Position >= Adapter->CoalesceBuffer && Position < Adapter->CoalesceBuffer + Adapter->CoalesceBufferLen;
}

// The descriptor is one of the adapter's and its slice lies whole in the
// adapter's buffer.
BOOLEAN DescriptorInPool(const ADAPTER* Adapter, const COALESCE_DESC* Descriptor) {
  const PUCHAR at = reinterpret_cast<PUCHAR>(const_cast<COALESCE_DESC*>(Descriptor));
  const PUCHAR first = reinterpret_cast<PUCHAR>(Adapter->CoalesceDesc);
  const BOOLEAN descriptor = at >= first && at < first + Adapter->CoalesceDescLen;
  ASSERT_TEXT(descriptor, kDescriptorInPool);
  if (!descriptor) return FALSE;
  const BOOLEAN slice = InCoalesceBuffer(Adapter, Descriptor->Buffer) &&
                        InCoalesceBuffer(Adapter, Descriptor->Buffer + Adapter->CoalesceSliceSize - 1);
  ASSERT_TEXT(slice, kSliceInPool);
  return slice;
}

// A position in the original's buffer chain from which bytes are copied.
struct CHAIN_READER {
  QZFRAGMENT* Buffer;
  PUCHAR Data;
  ULONG Left;  // bytes of Buffer not yet taken
};

// Copies Count bytes of the chain to Destination, taking from each buffer as
// much as it holds; returns how many the chain did not have (0: all).
ULONG ChainRead(const ADAPTER* Adapter, CHAIN_READER* Reader, PUCHAR Destination, ULONG Count) {
  while (Count > 0) {
    if (Reader->Left == 0) {
      QZFRAGMENT* next = Reader->Buffer;
      if (QZ_ERROR(GetNextBuffer(&next)) || next == NULL) return Count;
      Reader->Buffer = next;
      Reader->Data = BufferData(next);
      Reader->Left = BufferLength(next);
      continue;
    }
    const ULONG take = Reader->Left < Count ? Reader->Left : Count;
    ASSERT_TEXT(InCoalesceBuffer(Adapter, Destination), kWriteInPool);
    RtlCopyMemory(Destination, Reader->Data, take);
    Destination += take;
    Reader->Data += take;
    Reader->Left -= take;
    Count -= take;
  }
  return 0;
}

// Where a merge works: the original's IPv4 header length, its old options'
// length and the merged length.
struct OPTION_PLAN {
  ULONG IpHeaderLength;
  ULONG Old;
  ULONG New;
};

// FindOptions and the measuring pass: the options are read where the
// original's headers put them, which must all lie in its first buffer and
// its TotalLength bytes. FALSE when they do not, or when the merged packet
// would not fit its slice: the copy is then refused.
BOOLEAN FindOptions(const ADAPTER* Adapter, QZFRAGMENT* First, ULONG TotalLength, ULONG LinkHeaderLength,
                    const FILTER* Entry, OPTION_PLAN* Plan) {
  const PUCHAR data = BufferData(First);
  const ULONG held = BufferLength(First) < TotalLength ? BufferLength(First) : TotalLength;
  if (held < LinkHeaderLength + IP_HEADER_LENGTH) return FALSE;
  const PUCHAR ip = data + LinkHeaderLength;
  const ULONG ipLength = IpHeaderBytes(ip);
  if (ipLength != IP_HEADER_LENGTH) {
    DBGPRINT(DBG_FILTER, "FindOptions: IP Header Length found to be %d bytes rather than 20 (5 * 4) bytes\n",
             ipLength);
  }
  if (ipLength < IP_HEADER_LENGTH || ip[IP_PROTOCOL] != PROTOCOL_TCP ||
      held < LinkHeaderLength + ipLength + TCP_HEADER_LENGTH) {
    DBGPRINT(DBG_WARN, "FindOptions: no TCP header in the first buffer\n");
    return FALSE;
  }
  const PUCHAR tcp = ip + ipLength;
  const ULONG tcpLength = static_cast<ULONG>(tcp[TCP_DATA_OFFSET] >> 4) * 4;
  if (tcpLength < TCP_HEADER_LENGTH || held < LinkHeaderLength + ipLength + tcpLength) {
    DBGPRINT(DBG_WARN, "FindOptions: no TCP header in the first buffer\n");
    return FALSE;
  }
  // The record keeps at most 40 bytes, whatever its length field says.
  const ULONG sourceLength = Entry->TcpOptionsLen < FILTER_OPTIONS_LENGTH ? Entry->TcpOptionsLen : FILTER_OPTIONS_LENGTH;
  Plan->IpHeaderLength = ipLength;
  Plan->Old = tcpLength - TCP_HEADER_LENGTH;
  Plan->New = ReplaceOptions(tcp + TCP_HEADER_LENGTH, Plan->Old, Entry->TcpOptions, sourceLength, FALSE);
  DBGPRINT(DBG_FILTER, "FilterCopyPacket changed options size from %d to %d", Plan->Old, Plan->New);
  if (TotalLength - Plan->Old + Plan->New > Adapter->CoalesceSliceSize) {
    DBGPRINT(DBG_WARN, "FilterCopyPacket: %d bytes do not fit a slice of %d\n", TotalLength - Plan->Old + Plan->New,
             Adapter->CoalesceSliceSize);
    return FALSE;
  }
  return TRUE;
}

// The merged options written in the copy's head, and the headers made to
// match them; TCP redirection recomputes both checksums.
BOOLEAN MergeInCopy(PUCHAR Slice, ULONG LinkHeaderLength, const OPTION_PLAN* Plan, const FILTER* Entry) {
  const PUCHAR ip = Slice + LinkHeaderLength;
  const PUCHAR tcp = ip + Plan->IpHeaderLength;
  const ULONG sourceLength = Entry->TcpOptionsLen < FILTER_OPTIONS_LENGTH ? Entry->TcpOptionsLen : FILTER_OPTIONS_LENGTH;
  if (ReplaceOptions(tcp + TCP_HEADER_LENGTH, Plan->Old, Entry->TcpOptions, sourceLength, TRUE) != Plan->New) {
    return FALSE;
  }
  tcp[TCP_DATA_OFFSET] =
      static_cast<UCHAR>((((Plan->New + TCP_HEADER_LENGTH) / 4) << 4) | (tcp[TCP_DATA_OFFSET] & 0x0F));
  WireWrite16(tcp + TCP_CHECKSUM, 0);
  const ULONG oldTotal = WireRead16(ip + IP_TOTAL_LENGTH);
  const ULONG newTotal = (oldTotal + Plan->New - Plan->Old) & 0xFFFF;
  WireWrite16(ip + IP_TOTAL_LENGTH, newTotal);
  DBGPRINT(DBG_FILTER, "FilterCopyPacket: Packet size changed from %d to %d", oldTotal, newTotal);
  WireWrite16(ip + IP_CHECKSUM, 0);
  return TRUE;
}

// Steps 5 to 8: the head, the gap or the merged options, the rest up to
// TotalLength (trailing bytes of the chain are left out), and the copy of
// the IPv4 header at the start of the gap. FALSE when the chain ends first.
BOOLEAN CopyBytes(const ADAPTER* Adapter, PUCHAR Slice, QZFRAGMENT* First, ULONG TotalLength, ULONG LinkHeaderLength,
                  ULONG Gap, const OPTION_PLAN* Plan, const FILTER* Entry) {
  CHAIN_READER reader = {First, BufferData(First), BufferLength(First)};
  const ULONG head =
      LinkHeaderLength + (Plan != NULL ? Plan->IpHeaderLength + TCP_HEADER_LENGTH + Plan->Old : 0);
  ULONG missing = ChainRead(Adapter, &reader, Slice, head);
  if (missing == 0) {
    ULONG at = head;
    if (Gap != 0) {
      ASSERT_TEXT(InCoalesceBuffer(Adapter, Slice + at), kWriteInPool);
      RtlZeroMemory(Slice + at, Gap);
      at += Gap;
    }
    if (Plan != NULL) {
      if (!MergeInCopy(Slice, LinkHeaderLength, Plan, Entry)) return FALSE;
      at = head - Plan->Old + Plan->New;
    }
    missing = ChainRead(Adapter, &reader, Slice + at, TotalLength - head);
  }
  if (missing != 0) {
    DbgPrint("Bogus packet - no QZFRAGMENTs left %d %d\n", missing, BufferLength(reader.Buffer));
    return FALSE;
  }
  if (Gap != 0) {
    ASSERT_TEXT(InCoalesceBuffer(Adapter, Slice + LinkHeaderLength), kWriteInPool);
    RtlCopyMemory(Slice + LinkHeaderLength, Slice + LinkHeaderLength + Gap, IP_HEADER_LENGTH);
  }
  return TRUE;
}

// Gives back what a copy that cannot be made has taken: the packet, with
// the buffer chained in it, and the descriptor.
VOID GiveBack(ADAPTER* Adapter, QZPACKET* Copy, COALESCE_DESC* Descriptor) {
  FreePacket(Copy, 1);
  PushQueueAtTail(&Adapter->CoalesceFreeQueue, Descriptor);
}

// What the pool can take: the packet and its gap in one slice, and the
// headers that the gap or the merge work on present.
BOOLEAN SliceTakes(const ADAPTER* Adapter, ULONG TotalLength, ULONG LinkHeaderLength, BOOLEAN Encapsulate) {
  const ULONG gap = Encapsulate ? ENCAPSULATION_GAP : 0;
  if (TotalLength < LinkHeaderLength + (Encapsulate ? IP_HEADER_LENGTH : 0)) return FALSE;
  if (TotalLength > Adapter->CoalesceSliceSize || TotalLength + gap > Adapter->CoalesceSliceSize) {
    DBGPRINT(DBG_WARN, "FilterCopyPacket: %d bytes do not fit a slice of %d\n", TotalLength + gap,
             Adapter->CoalesceSliceSize);
    return FALSE;
  }
  return TRUE;
}

// The copy's fields that the host and reassembly read, as a fresh copy
// must have them; its completion is the original's or the sent packet.
VOID SetCopyFields(QZPACKET* Copy, QZPACKET* Original, BOOLEAN KeepCompletion) {
  PacketOriginalPacket(Copy) = NULL;
  HostField<PVOID>(Copy, QzLayoutNextPacket) = NULL;
  HostField<PVOID>(Copy, QzLayoutPrevPacket) = NULL;
  PacketIpHeader(Copy) = NULL;
  HostField<USHORT>(Copy, QzLayoutIpHeaderLength) = 0;
  PUSHORT payload = &HostField<USHORT>(Copy, QzLayoutIpPayloadLength);
  payload[0] = 0;  // the payload length
  payload[1] = 0;  // the fragment offset after it
  PacketCompletionContext(Copy) =
      KeepCompletion ? PacketCompletionContext(Original) : PacketOriginalPacket(Original);
}

}  // namespace

QZPACKET* FilterCopyPacket(ADAPTER* Adapter, QZPACKET* Original, ULONG TotalLength, ULONG LinkHeaderLength,
                           BOOLEAN KeepCompletion, BOOLEAN Encapsulate, FILTER* Entry) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  // The hosts of the two systems are called in their own orders: from 6.2
  // the original is queried first and the buffer built at its final
  // length; before it the buffer is built at the packet's length, the
  // original queried, the length set, and the per-packet information
  // copied last.
  const BOOLEAN atLeast62 = OsAtLeast62 != 0;
  const BOOLEAN merge = Entry != NULL && !Encapsulate;
  const ULONG gap = Encapsulate ? ENCAPSULATION_GAP : 0;
  OPTION_PLAN plan = {0, 0, 0};
  QZFRAGMENT* first = NULL;
  if (!SliceTakes(Adapter, TotalLength, LinkHeaderLength, Encapsulate)) return NULL;
  if (atLeast62) {
    if (QZ_ERROR(QueryPacket(Original, NULL, &first)) || first == NULL) {
      DbgPrint("QueryPacket failed\n");
      return NULL;
    }
    if (merge && !FindOptions(Adapter, first, TotalLength, LinkHeaderLength, Entry, &plan)) return NULL;
  }

  QZPACKET* copy = NULL;
  if (QZ_ERROR(AllocatePacket(0, &copy))) {
    InterlockedIncrement(&Adapter->PacketAllocFailures);
    return NULL;
  }
  InterlockedIncrement(&CopiedPacketCount);
  DBGPRINT(DBG_COPY, "Filtered Packet = 0x%p\n", static_cast<PVOID>(copy));
  COALESCE_DESC* descriptor = AdapterTakeDescriptor(Adapter);
  if (descriptor == NULL) {
    FreePacket(copy, 1);
    return NULL;
  }
  if (!DescriptorInPool(Adapter, descriptor)) {
    GiveBack(Adapter, copy, descriptor);
    return NULL;
  }

  QZFRAGMENT* buffer = NULL;
  const ULONG built = atLeast62 ? TotalLength + gap - plan.Old + plan.New : TotalLength;
  if (QZ_ERROR(AllocateBuffer(built, descriptor->Buffer, &buffer, 1))) {
    GiveBack(Adapter, copy, descriptor);
    InterlockedIncrement(&Adapter->BufferAllocFailures);
    return NULL;
  }
  if (QZ_ERROR(QzZelAddFragToPacketHead(copy, buffer))) {
    FreeBuffer(buffer, 1);
    GiveBack(Adapter, copy, descriptor);
    InterlockedIncrement(&Adapter->BufferAllocFailures);
    return NULL;
  }
  if (!atLeast62) {
    if (QZ_ERROR(QueryPacket(Original, NULL, &first)) || first == NULL) {
      DbgPrint("QueryPacket failed\n");
      GiveBack(Adapter, copy, descriptor);
      return NULL;
    }
    if (merge && !FindOptions(Adapter, first, TotalLength, LinkHeaderLength, Entry, &plan)) {
      GiveBack(Adapter, copy, descriptor);
      return NULL;
    }
    if ((Encapsulate || merge) &&
        QZ_ERROR(AdjustBufferLength(buffer, TotalLength + gap - plan.Old + plan.New, copy))) {
      GiveBack(Adapter, copy, descriptor);
      InterlockedIncrement(&Adapter->BufferAllocFailures);
      return NULL;
    }
  }

  if (!CopyBytes(Adapter, descriptor->Buffer, first, TotalLength, LinkHeaderLength, gap, merge ? &plan : NULL,
                 Entry)) {
    GiveBack(Adapter, copy, descriptor);
    return NULL;
  }
  SetCopyFields(copy, Original, KeepCompletion);
  PacketPluginContext(copy) = descriptor;
  descriptor->HostBuffer = buffer;
  if (!atLeast62) CopyPacketInfo(PACKET_INFO_ALL, Original, copy);
  return copy;
}
