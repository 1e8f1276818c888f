// Frames of the plug-in's own go to the host as a pair: the plug-in packet P
// and a copy N without the MAC header, whose IpHeader field carries the
// separate 14-byte MAC buffer M. The complete hooks give both back.
#include "base/dump.h"
#include "base/host.h"
#include "base/wire.h"
#include "proto_mini/adapter.h"

#define HANDOVER_FLAGS 0x80000001u
#define DUMP_FLAG 0x04

LONG volatile SendsOutstanding;
LONG volatile IndicationsOutstanding;

QZ_STATUS SplitMacFromPacket(QZPACKET* Packet, QZFRAGMENT** Mac, QZPACKET** NewPacket) {
  ULONG length = PacketTotalLength(Packet);
  QZPACKET* copy = NULL;
  QZ_STATUS status = QzZelCopyPacket(Packet, &copy, 1);
  if (QZ_ERROR(status)) return status;
  QZFRAGMENT* first = NULL;
  status = GetFirstBuffer(copy, &first);
  if (QZ_ERROR(status)) {
    FreePacket(copy, 1);
    return status;
  }
  if (BufferLength(first) < ETH_HEADER_LENGTH) {
    DbgPrint("First frag less then %d\n", ETH_HEADER_LENGTH);
    FreePacket(copy, 1);
    return QZ_STATUS_BUFFER_TOO_SMALL;
  }
  QZFRAGMENT* mac = NULL;
  if (BufferLength(first) == ETH_HEADER_LENGTH && !QZ_ERROR(UnchainBuffer(first, copy))) {
    mac = first;
  } else {
    // The copy owns the frame's bytes, so buffers over them outlive the
    // first buffer's descriptor.
    QZFRAGMENT* rest = NULL;
    BOOLEAN unchained = FALSE;
    status = AllocateBuffer(ETH_HEADER_LENGTH, BufferData(first), &mac, 1);
    if (!QZ_ERROR(status)) {
      status = UnchainBuffer(first, copy);
      unchained = !QZ_ERROR(status);
    }
    if (!QZ_ERROR(status)) {
      status = AllocateBuffer(length - ETH_HEADER_LENGTH, BufferData(first) + ETH_HEADER_LENGTH, &rest, 1);
    }
    if (!QZ_ERROR(status)) status = QzZelAddFragToPacketHead(copy, rest);
    if (QZ_ERROR(status)) {
      FreePacket(copy, 1);
      if (mac != NULL) FreeBuffer(mac, 1);
      if (rest != NULL) FreeBuffer(rest, 1);
      // Unchained, the first buffer no longer goes with the copy.
      if (unchained) FreeBuffer(first, 1);
      return status;
    }
    FreeBuffer(first, 1);
  }
  PacketOriginalPacket(copy) = Packet;
  *Mac = mac;
  *NewPacket = copy;
  return QZ_STATUS_SUCCESS;
}

namespace {

enum HandOverKind { Indication, Send };

VOID HandOver(HandOverKind Kind, ADAPTER* Adapter, QZPACKET* Packet) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(Packet));
  if (!AdapterFlagSet(Adapter, ADAPTER_UNBINDING)) {
    if (Kind == Send && (DebugFlags() & DBG_ARP)) {
      QZFRAGMENT* buffer = NULL;
      if (!QZ_ERROR(GetFirstBuffer(Packet, &buffer)) && buffer != NULL) {
        DbgPrint("MPSendPacket\n");
        DumpBytes(BufferData(buffer), BufferLength(buffer));
        if (!QZ_ERROR(GetNextBuffer(&buffer)) && buffer != NULL) {
          DumpBytes(BufferData(buffer), BufferLength(buffer));
        }
      }
    }
    QZFRAGMENT* mac = NULL;
    QZPACKET* copy = NULL;
    QZ_STATUS status = SplitMacFromPacket(Packet, &mac, &copy);
    if (QZ_ERROR(status)) {
      DBGPRINT(DBG_WARN, "SplitMacFromPacket failed rc=%x\n", status);
    } else {
      LONG volatile* outstanding = Kind == Indication ? &IndicationsOutstanding : &SendsOutstanding;
      PacketPluginContext(copy) = descriptor;
      if (Kind == Indication) PacketCompletionContext(copy) = PacketCompletionContext(Packet);
      PacketIpHeader(copy) = mac;
      InterlockedIncrement(outstanding);
      InterlockedIncrement(&Adapter->OutstandingPackets);
      UCHAR dumpFlags = *(reinterpret_cast<PUCHAR>(&HostField<USHORT>(Packet, QzLayoutIpHeaderLength)) + 2);
      if (dumpFlags & DUMP_FLAG) DumpSpecialPacket(Packet);

      LOCK_RELEASE(&Adapter->Lock, "Spinlock");
      if (Kind == Indication) {
        status = IndicateReceive(Adapter->BindingHandle, FilterHandle, Packet, mac, copy,
                                 PacketTotalLength(copy), HANDOVER_FLAGS);
        DBGPRINT(DBG_WARN, "PacketRecvIndication:  rc=0x%x, Packet = %x Adapter = %x\n", status,
                 static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Packet)),
                 static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Adapter)));
      } else {
        status = SendPacket(Adapter->BindingHandle, FilterHandle, Packet, mac, copy, HANDOVER_FLAGS);
      }
      LOCK_ACQUIRE(&Adapter->Lock, "Spinlock");
      // The host owns P, N and M until a complete hook returns them.
      if ((status & 0xF0000000u) != 0xE0000000u) return;
      FreePacket(copy, 1);
      FreeBuffer(mac, 1);
      InterlockedDecrement(outstanding);
      InterlockedDecrement(&Adapter->OutstandingPackets);
    }
  }
  ReleaseOwnFrame(Adapter, Packet);
}

}  // namespace

COALESCE_DESC* AdapterTakeDescriptor(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  if (AdapterFlagSet(Adapter, ADAPTER_UNBINDING)) return NULL;
  return static_cast<COALESCE_DESC*>(PopQueue(&Adapter->CoalesceFreeQueue));
}

QZPACKET* AllocateOwnFrame(ADAPTER* Adapter, ULONG Length, PUCHAR* Frame) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  *Frame = NULL;
  if (Length > Adapter->CoalesceSliceSize) return NULL;
  QZPACKET* packet = NULL;
  if (QZ_ERROR(AllocatePacket(0, &packet))) {
    InterlockedIncrement(&Adapter->PacketAllocFailures);
    return NULL;
  }
  InterlockedIncrement(&CopiedPacketCount);
  COALESCE_DESC* descriptor = AdapterTakeDescriptor(Adapter);
  if (descriptor == NULL) {
    FreePacket(packet, 1);
    return NULL;
  }
  QZFRAGMENT* buffer = NULL;
  if (QZ_ERROR(AllocateBuffer(Length, descriptor->Buffer, &buffer, 1))) {
    FreePacket(packet, 1);
    PushQueueAtTail(&Adapter->CoalesceFreeQueue, descriptor);
    InterlockedIncrement(&Adapter->BufferAllocFailures);
    return NULL;
  }
  if (QZ_ERROR(QzZelAddFragToPacketHead(packet, buffer))) {
    FreeBuffer(buffer, 1);
    FreePacket(packet, 1);
    PushQueueAtTail(&Adapter->CoalesceFreeQueue, descriptor);
    InterlockedIncrement(&Adapter->BufferAllocFailures);
    return NULL;
  }
  PacketCompletionContext(packet) = NULL;
  PacketPluginContext(packet) = descriptor;
  descriptor->HostBuffer = buffer;
  *Frame = descriptor->Buffer;
  return packet;
}

VOID ReleaseOwnFrame(ADAPTER* Adapter, QZPACKET* Packet) {
  auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(Packet));
  if (descriptor != NULL) {
    descriptor->HostBuffer = NULL;
    PushQueueAtTail(&Adapter->CoalesceFreeQueue, descriptor);
  }
  PacketCompletionContext(Packet) = NULL;
  FreePacket(Packet, 1);
}

VOID PacketRecvIndication(ADAPTER* Adapter, QZPACKET* Packet) { HandOver(Indication, Adapter, Packet); }

VOID MPSendPacket(ADAPTER* Adapter, QZPACKET* Packet) { HandOver(Send, Adapter, Packet); }
