// ARP filtering: the adapter's own address learnt from its stack's
// requests, and the decision, against the filter table, whether a request
// is the driver's to answer (kept and put to the agent as a probe), to drop,
// or to let go out.
#include "filter/arp_filter.h"

#include "arp/arp_probe.h"
#include "base/actions.h"
#include "base/debug.h"
#include "base/host.h"
#include "base/wire.h"
#include "filter/classify.h"
#include "filter/header_cursor.h"
#include "filter/proxy_status.h"
#include "proto_mini/adapter.h"
#include "proto_mini/packet_copy.h"

#define ARP_PROTOCOL_IPV4 0x0800
#define ARP_OPERATION_REQUEST 1

namespace {

// What the table makes of a request for Target (as stored).
enum ARP_DECISION { ArpPass, ArpReject, ArpAnswer };

// The rows, in order, under GlobalLock: an excluded range that holds the
// target keeps the driver from answering, whatever matches; an excluded
// address of a matching row decides at once. A row's protocol, port and
// verdict bits play no part: any destination match calls for an answer.
_Requires_lock_not_held_(GlobalLock)
ARP_DECISION CheckRows(ULONG Target) {
  const ULONG hostTarget = Swap32(Target);
  BOOLEAN matched = FALSE;
  BOOLEAN inRange = FALSE;
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  const ULONG rows = MacBlock.NumSubnetFilters;
  for (ULONG i = 0; i < rows; i++) {
    const SUBNET_FILTER* row = &MacBlock.SubnetFilters[i];
    if (row->Flags & SubnetFlagExcludedRange) {
      if (row->DestIpSubnet <= hostTarget && hostTarget <= row->DestIpSubnetMask) inRange = TRUE;
      continue;
    }
    if (!FilterCheckIpMatch(row, Target, hostTarget, static_cast<LONG>(i))) continue;
    matched = TRUE;
    ULONG verdict = FilterActionProcess;
    if (!FilterCheckIpExclusion(row, Target, &verdict)) continue;
    LOCK_RELEASE(&GlobalLock, "Read lock");
    if (verdict == FilterActionPassthru) {
      DBGPRINT(DBG_FILTER, "Excluding IP address: %08X\n", hostTarget);
      return ArpPass;
    }
    return ArpReject;
  }
  LOCK_RELEASE(&GlobalLock, "Read lock");
  if (inRange || !matched) {
    DBGPRINT(DBG_ARP, "== FilterArpPacket Doesn't need response\n");
    return ArpPass;
  }
  return ArpAnswer;
}

}  // namespace

// The kernel's DbgPrint pads pointers with "%08p"; the compilers' printf
// check does not know that form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
BOOLEAN FilterArpPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG TotalLength, QZFRAGMENT* Buffer,
                        PUCHAR Position, ULONG Remaining, ULONG LinkHeaderLength, ULONG Flags) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  UNREFERENCED_PARAMETER(Flags);
  if (ArpFilterFlag() == 0) {
    DBGPRINT(DBG_ARP, "==> FilterArpPacket disabled <==\n");
    return FALSE;
  }
  DBGPRINT(DBG_FILTER, "==> FilterArpPacket\n");
  HEADER_CURSOR cursor = {Buffer, Position, Remaining};
  PUCHAR arp = CursorRead(&cursor, ARP_LENGTH);
  if (arp == NULL) {
    DBGPRINT(DBG_ARP, "== FilterArpPacket Got a bogus packet!\n");
    return FALSE;
  }
  if (WireRead16(arp + ARP_PROTOCOL) != ARP_PROTOCOL_IPV4 || WireRead16(arp + ARP_OPERATION) != ARP_OPERATION_REQUEST) {
    DBGPRINT(DBG_ARP, "== FilterArpPacket wrong protocol!\n");
    return FALSE;
  }
  const ULONG sender = WireStored32(arp + ARP_SENDER_IP);
  if (sender != Adapter->IpAddr) {
    AdapterSetFlags(Adapter, ADAPTER_HAS_IP);
    Adapter->IpAddr = sender;
  }
  const ULONG target = WireStored32(arp + ARP_TARGET_IP);
  if (target == Adapter->IpAddr) {
    DBGPRINT(DBG_ARP, "== FilterArpPacket Reject our own IP!\n");
    return FALSE;
  }
  if (!FilterCheckProxyStatus()) {
    DBGPRINT(DBG_ARP, "== FilterArpPacket FilterCheckProxyStatus() == FALSE\n");
    return FALSE;
  }

  switch (CheckRows(target)) {
    case ArpPass:
      return FALSE;
    case ArpReject:
      PacketCompletionContext(Packet) = NULL;
      FreePacket(Packet, 1);
      DBGPRINT(DBG_ARP, "== FilterArpPacket FilterActionReject\n");
      return TRUE;
    case ArpAnswer:
      break;
  }

  DBGPRINT(DBG_FILTER, "Creating ARP response for pkt 0x%08p\n", PacketOriginalPacket(Packet));
  // The probe keeps the copy and reads its ARP header just after the link
  // header; a frame too short to hold it there is not copied.
  if (TotalLength < LinkHeaderLength + ARP_LENGTH) return FALSE;
  QZPACKET* copy = FilterCopyPacket(Adapter, Packet, TotalLength, LinkHeaderLength, FALSE, FALSE, NULL);
  if (copy == NULL) return FALSE;
  PUCHAR copyArp = static_cast<COALESCE_DESC*>(PacketPluginContext(copy))->Buffer + LinkHeaderLength;
  // The header read above lies elsewhere when the buffers were cut inside
  // the link or ARP header; the probe and its answer would then speak of
  // other bytes than were decided on, so such a request goes out unchanged.
  if (!RtlEqualMemory(copyArp, arp, ARP_LENGTH)) {
    DBGPRINT(DBG_ARP, "== FilterArpPacket ARP header split across buffers\n");
    ReleaseOwnFrame(Adapter, copy);
    return FALSE;
  }

  PacketCompletionContext(Packet) = NULL;
  FreePacket(Packet, 1);
  if (ArpProbeSendMessage(Adapter, copy, TotalLength, copyArp, LinkHeaderLength)) {
    DBGPRINT(DBG_FILTER, "<== FilterArpPacket\n");
  }
  return TRUE;
}
#pragma GCC diagnostic pop
