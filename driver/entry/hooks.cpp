// The host's hooks: every sent frame is copied into a packet of the
// plug-in's own and offered to the packet path; received frames pass. The
// complete hooks end the life of what the plug-in handed to the host.
#include "entry/hooks.h"

#include "base/dump.h"
#include "base/host.h"
#include "base/wire.h"
#include "filter/filter_packet.h"
#include "proto_mini/adapter.h"

LONG volatile SendHooksInFlight;
LONG volatile ReceiveHooksInFlight;

VOID HooksResetImage() {
  SendHooksInFlight = 0;
  ReceiveHooksInFlight = 0;
}

namespace {

// The header buffer ends with the frame's type.
BOOLEAN IsArpHeader(QZFRAGMENT* Header) {
  ULONG length = BufferLength(Header);
  const UCHAR* bytes = BufferData(Header);
  return length >= 2 && WireRead16(bytes + length - 2) == ETHERTYPE_ARP;
}

VOID DumpSentArp(QZFRAGMENT* Header, QZPACKET* Packet) {
  DbgPrint("VyraSend\n");
  DumpBytes(BufferData(Header), BufferLength(Header));
  QZFRAGMENT* first = NULL;
  if (!QZ_ERROR(GetFirstBuffer(Packet, &first)) && first != NULL) DumpBytes(BufferData(first), BufferLength(first));
}

enum CompleteKind { SendComplete, ReceiveComplete };

QZ_STATUS Complete(CompleteKind Kind, QZ_BINDING Binding, QZPACKET* P, QZPACKET* N) {
  if (P == NULL) {
    InterlockedDecrement(Kind == SendComplete ? &SendHooksInFlight : &ReceiveHooksInFlight);
    return QZ_STATUS_PACKET_PASS;
  }
  ADAPTER* adapter = AdapterLookup(Binding);
  auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(N));
  if (adapter != NULL && descriptor != NULL) {
    descriptor->HostBuffer = NULL;
    PushQueueAtTail(&adapter->CoalesceFreeQueue, descriptor);
  }
  if (Kind == SendComplete && PacketOriginalPacket(P) != NULL) PacketCompletionContext(P) = NULL;
  FreeBuffer(static_cast<QZFRAGMENT*>(PacketIpHeader(N)), 1);
  FreePacket(N, 1);
  FreePacket(P, 1);
  InterlockedDecrement(Kind == SendComplete ? &SendsOutstanding : &IndicationsOutstanding);
  if (adapter != NULL) {
    InterlockedDecrement(&adapter->OutstandingPackets);
    // The return that brings the last descriptor back finishes an unbind,
    // at the dereference.
    AdapterDereference(adapter);
  }
  return QZ_STATUS_PACKET_PASS;
}

}  // namespace

QZ_STATUS VyraSend(PVOID HostContext, PVOID BindingRef, PVOID Reserved, PVOID* Replacement,
                   QZFRAGMENT** HeaderBuffer, QZPACKET** Packet) {
  UNREFERENCED_PARAMETER(HostContext);
  UNREFERENCED_PARAMETER(Reserved);
  *Replacement = NULL;
  InterlockedIncrement(&SendHooksInFlight);

  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  ULONG rows = MacBlock.NumSubnetFilters;
  LOCK_RELEASE(&GlobalLock, "Read lock");
  // Without a filter table every frame passes untouched. The count stays
  // raised until the host ends the hook with a complete call.
  if (rows == 0) return QZ_STATUS_PACKET_PASS;

  QZFRAGMENT* header = NULL;
  if (QZ_ERROR(QzZelCopyFragment(*HeaderBuffer, &header, 1))) {
    DbgPrint("VyraSend: QzZelCopyFragment failed\n");
    return QZ_STATUS_PACKET_PASS;
  }
  QZPACKET* copy = NULL;
  if (QZ_ERROR(QzZelCopyPacket(*Packet, &copy, 1))) {
    DbgPrint("VyraSend: QzZelCopyPacket failed\n");
    FreeBuffer(header, 1);
    return QZ_STATUS_PACKET_PASS;
  }
  if ((DebugFlags() & DBG_ARP) && IsArpHeader(*HeaderBuffer)) DumpSentArp(*HeaderBuffer, *Packet);
  if (QZ_ERROR(QzZelAddFragToPacketHead(copy, header))) {
    DbgPrint("VyraSend: QzZelAddFragToPacketHead failed\n");
    FreePacket(copy, 1);
    FreeBuffer(header, 1);
    return QZ_STATUS_PACKET_PASS;
  }

  QZ_BINDING binding = *static_cast<QZ_BINDING*>(BindingRef);
  ADAPTER* adapter = AdapterLookup(binding);
  if (adapter == NULL) {
    DbgPrint("VyraSend: No adapter for binding!\n");
    FreePacket(copy, 1);
    return QZ_STATUS_PACKET_PASS;
  }
  PacketOriginalPacket(copy) = *Packet;
  LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
  BOOLEAN consumed = FilterPacket(adapter, copy);
  LOCK_RELEASE(&adapter->Lock, "Spinlock");
  AdapterDereference(adapter);

  if (consumed) {
    InterlockedDecrement(&SendHooksInFlight);
    return QZ_STATUS_PACKET_CONSUMED;
  }
  FreePacket(copy, 1);
  return QZ_STATUS_PACKET_PASS;
}

QZ_STATUS VyraSendComplete(PVOID HostContext, QZ_BINDING Binding, PVOID Reserved, QZPACKET* P,
                           QZPACKET* N) {
  UNREFERENCED_PARAMETER(HostContext);
  UNREFERENCED_PARAMETER(Reserved);
  return Complete(SendComplete, Binding, P, N);
}

QZ_STATUS VyraReceive(PVOID HostContext, PVOID Reserved1, PVOID Reserved2, PVOID* Replacement) {
  UNREFERENCED_PARAMETER(HostContext);
  UNREFERENCED_PARAMETER(Reserved1);
  UNREFERENCED_PARAMETER(Reserved2);
  *Replacement = NULL;
  InterlockedIncrement(&ReceiveHooksInFlight);
  return QZ_STATUS_PACKET_PASS;
}

QZ_STATUS VyraReceiveComplete(PVOID HostContext, QZ_BINDING Binding, PVOID Reserved, QZPACKET* P,
                              QZPACKET* N) {
  UNREFERENCED_PARAMETER(HostContext);
  UNREFERENCED_PARAMETER(Reserved);
  return Complete(ReceiveComplete, Binding, P, N);
}
