// Classification: the agent's own traffic and liveness first, then the
// filter table row by row.
#include "filter/classify.h"

#include "base/debug.h"

#include "base/wire.h"
#include "connection/entry_table.h"
#include "filter/proxy_status.h"
#include "fragment/fragment.h"
#include "proto_mini/adapter.h"

#define LOW_FLAGS 0x0000FFFFu
#define HIGH_FLAGS 0xFFFF0000u

// Every decision leaves a trace naming the deciding routine and line.
#define DECIDED(Row, Routine, Verdict) \
  DBGPRINT(DBG_CLASSIFY, "[%d] %s:%d => %d\n", static_cast<INT>(Row), Routine, __LINE__, static_cast<INT>(Verdict))

namespace {

// Decisions taken before any row is read carry this row index.
constexpr LONG kNoRow = -1;

struct PACKET_FACTS {
  ULONG DestAddr;      // as stored
  ULONG HostDestAddr;  // host order
  UCHAR Protocol;
  USHORT SourcePort;   // network order
  USHORT DestPort;
  BOOLEAN LaterFragment;
};

// The protocol-and-port rule of a row whose destination matched.
BOOLEAN ProtocolPortAction(const SUBNET_FILTER* Row, const PACKET_FACTS& Packet, PULONG Verdict) {
  if (Packet.Protocol != Row->Protocol) return FALSE;
  if (Row->Flags & SubnetFlagProtocol) {
    *Verdict = FilterActionProcess;
    return TRUE;
  }
  if (Packet.DestPort != Row->Port) return FALSE;
  if (Row->Flags & SubnetFlagPort) {
    *Verdict = FilterActionProcess;
    return TRUE;
  }
  if (Row->Flags & SubnetFlagPortReject) {
    *Verdict = FilterActionReject;
    return TRUE;
  }
  return FALSE;
}

// The second walk: an excluded range that holds the destination passes
// what its rule admits, or rejects it.
VOID ApplyExcludedRanges(ULONG Rows, const PACKET_FACTS& Packet, PULONG Verdict) {
  for (ULONG i = 0; i < Rows; i++) {
    const SUBNET_FILTER* row = &MacBlock.SubnetFilters[i];
    if (!(row->Flags & SubnetFlagExcludedRange)) continue;
    DBGPRINT(DBG_CLASSIFY, "Checking excluded IP range %#.8x to %#.8x for %#.8x\n", row->DestIpSubnet,
             row->DestIpSubnetMask, Packet.HostDestAddr);
    if (Packet.HostDestAddr < row->DestIpSubnet || Packet.HostDestAddr > row->DestIpSubnetMask) continue;
    ULONG verdict;
    if (ProtocolPortAction(row, Packet, &verdict)) {
      *Verdict = verdict == FilterActionProcess ? FilterActionPassthru : FilterActionReject;
      DECIDED(i, "FilterCheckPacket", *Verdict);
      return;
    }
  }
}

// Steps that decide before the table is read.
BOOLEAN CheckAgentTraffic(ADAPTER* Adapter, const UCHAR* IpHeader, const PACKET_FACTS& Packet,
                          PULONG Verdict) {
  const BOOLEAN udp = Packet.Protocol == PROTOCOL_UDP;
  const USHORT passthruPort = LoadRelaxed(MacBlock.PassthruPort);
  const USHORT filterPort = LoadRelaxed(MacBlock.FilterPort);
  const USHORT controlPort = LoadRelaxed(MacBlock.ControlPort);
  const USHORT tunnelPort = LoadRelaxed(MacBlock.TunnelPort);
  const ULONG agent = LoadRelaxed(MacBlock.AgentIpAddr);
  // A later fragment has no ports: the checks by port never recognise it,
  // even when the table holds a port of 0.
  const BOOLEAN ported = !Packet.LaterFragment;

  if (ported && udp && Packet.SourcePort == passthruPort) {
    DBGPRINT(DBG_CLASSIFY, "%x == MacBlock.PassthruPort\n", Packet.SourcePort);
    *Verdict = FilterActionPassthru;
    return TRUE;
  }
  if (!FilterCheckProxyStatus() && Packet.DestAddr != agent && !(ported && udp && Packet.DestPort == controlPort)) {
    DBGPRINT(DBG_CLASSIFY, "Agent down or hearbeat\n");
    *Verdict = FilterActionPassthru;
    return TRUE;
  }
  if (ported && (Packet.SourcePort == filterPort ||
                 (udp && (Packet.SourcePort == controlPort || Packet.SourcePort == tunnelPort)))) {
    DBGPRINT(DBG_CLASSIFY, "%x == Filter/Control/Tunnel Port\n", Packet.SourcePort);
    *Verdict = FilterActionProcess;
    return TRUE;
  }
  if (Packet.LaterFragment) {
    if (FragmentLookup(Adapter, WireStored16(IpHeader + IP_ID), Packet.Protocol) != NULL) {
      DBGPRINT(DBG_CLASSIFY, "Fragment process\n");
      *Verdict = FilterActionProcess;
      return TRUE;
    }
  }
  const USHORT port = Swap16(Packet.DestPort);
  if (ported && Packet.DestAddr == agent && port >= SIC_PORT_FIRST && port <= SIC_PORT_LAST) {
    DBGPRINT(DBG_CLASSIFY, "SIC port %x <= %x <= %x\n", SIC_PORT_FIRST, port, SIC_PORT_LAST);
    *Verdict = FilterActionProcess;
    return TRUE;
  }
  return FALSE;
}

// The table, row by row: the first row that decides, then the exclusions of
// that row and the excluded ranges. Under GlobalLock.
_Requires_lock_held_(GlobalLock)
ULONG ClassifyRows(const UCHAR* IpHeader, const PACKET_FACTS& packet) {
  ULONG verdict = FilterActionPassthru;
  const ULONG rows = MacBlock.NumSubnetFilters;
  BOOLEAN matched = FALSE;
  LONG decided = kNoRow;
  for (ULONG i = 0; i < rows && decided == kNoRow; i++) {
    const SUBNET_FILTER* row = &MacBlock.SubnetFilters[i];
    const ULONG flags = row->Flags;

    if ((flags & (SubnetFlagForceTunnel | SubnetFlagForcePassthru)) && packet.DestPort == row->Port &&
        packet.Protocol == row->Protocol) {
      const BOOLEAN tunnel = (flags & SubnetFlagForceTunnel) != 0;
      verdict = tunnel ? FilterActionProcess : FilterActionPassthru;
      const UCHAR* d = IpHeader + IP_DST;
      DBGPRINT(DBG_CLASSIFY, "Always packet forced %s => %3d.%3d.%3d.%3d: %d\n", tunnel ? "Tunneled" : "Not tunneled",
               d[0], d[1], d[2], d[3], Swap16(packet.DestPort));
      DECIDED(i, "FilterCheckPacket", verdict);
      return verdict;
    }

    if (row->DestIpSubnet == 0xFFFFFFFFu) {
      if ((flags & LOW_FLAGS) == 0 && FilterCheckIpExclusion(row, packet.DestAddr, &verdict)) {
        DECIDED(i, "FilterCheckIpExclusion", verdict);
        return verdict;
      }
      if (packet.Protocol == row->Protocol && packet.DestPort == row->Port &&
          (flags & (SubnetFlagPort | SubnetFlagPortReject))) {
        verdict = (flags & SubnetFlagPort) ? FilterActionProcess : FilterActionReject;
        DECIDED(i, "FilterCheckPacket", verdict);
        decided = static_cast<LONG>(i);
        continue;
      }
    }

    if ((flags & SubnetFlagHostPort) && packet.DestAddr == row->DestIpSubnet && packet.DestPort == row->Port) {
      verdict = FilterActionProcess;
      DECIDED(i, "FilterCheckPacket", verdict);
      return verdict;
    }

    if (FilterCheckIpMatch(row, packet.DestAddr, packet.HostDestAddr, static_cast<LONG>(i))) {
      matched = TRUE;
      if (packet.LaterFragment) {
        verdict = FilterActionProcess;
        DECIDED(i, "FilterCheckPacket", verdict);
        decided = static_cast<LONG>(i);
        continue;
      }
      if ((flags & HIGH_FLAGS) && FilterCheckIpExclusion(row, packet.DestAddr, &verdict)) {
        DECIDED(i, "FilterCheckIpExclusion", verdict);
        return verdict;
      }
      if (ProtocolPortAction(row, packet, &verdict)) {
        DECIDED(i, "FilterCheckProtocolPortAction", verdict);
        decided = static_cast<LONG>(i);
      }
    }
  }

  if (decided == kNoRow) {
    // A destination inside a tunnelled subnet that no rule admits.
    verdict = matched ? FilterActionReject : FilterActionPassthru;
    DECIDED(rows, "FilterCheckPacket", verdict);
    return verdict;
  }

  const SUBNET_FILTER* row = &MacBlock.SubnetFilters[decided];
  if ((row->Flags & LOW_FLAGS) && row->NumExcluded > 0 && FilterCheckIpExclusion(row, packet.DestAddr, &verdict)) {
    DECIDED(decided, "FilterCheckIpExclusion", verdict);
  }
  ApplyExcludedRanges(rows, packet, &verdict);
  DECIDED(decided, "FilterCheckPacket", verdict);
  return verdict;
}

}  // namespace

BOOLEAN FilterCheckIpMatch(const SUBNET_FILTER* Row, ULONG DestAddr, ULONG HostDestAddr, LONG Index) {
  if (Row->Flags & SubnetFlagRange) {
    DBGPRINT(DBG_CLASSIFY, "[%d] Checking IP range %#.8x to %#.8x for %#.8x\n", Index, Row->DestIpSubnet,
             Row->DestIpSubnetMask, HostDestAddr);
    return HostDestAddr >= Row->DestIpSubnet && HostDestAddr <= Row->DestIpSubnetMask;
  }
  if (Row->Flags & SubnetFlagExcludedRange) return FALSE;
  DBGPRINT(DBG_CLASSIFY, "[%d] Checking subnet %#.8x/%#.8x for %#.8x\n", Index, Row->DestIpSubnet,
           Row->DestIpSubnetMask, DestAddr);
  if (Row->DestIpSubnetMask == 0) return Row->DestIpSubnet == 0;
  return (DestAddr & Row->DestIpSubnetMask) == (Row->DestIpSubnet & Row->DestIpSubnetMask);
}

BOOLEAN FilterCheckIpExclusion(const SUBNET_FILTER* Row, ULONG DestAddr, PULONG Verdict) {
  // Stored rows hold at most ten; the bound keeps any row inside its array.
  ULONG count = Row->NumExcluded < MAX_EXCLUDED_ADDRESSES ? Row->NumExcluded : MAX_EXCLUDED_ADDRESSES;
  for (ULONG i = 0; i < count; i++) {
    if (Row->ExcludedIpAddr[i] != DestAddr) continue;
    if (Row->Flags & SubnetFlagExcludePassthru) {
      *Verdict = FilterActionPassthru;
      return TRUE;
    }
    if (Row->Flags & SubnetFlagExcludeReject) {
      *Verdict = FilterActionReject;
      return TRUE;
    }
  }
  return FALSE;
}

ULONG FilterCheckPacket(ADAPTER* Adapter, const UCHAR* IpHeader, USHORT SourcePort, USHORT DestPort) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  PACKET_FACTS packet;
  packet.DestAddr = WireStored32(IpHeader + IP_DST);
  packet.HostDestAddr = Swap32(packet.DestAddr);
  packet.Protocol = IpHeader[IP_PROTOCOL];
  packet.SourcePort = SourcePort;
  packet.DestPort = DestPort;
  packet.LaterFragment = IpLaterFragment(IpHeader);

  DBGPRINT(DBG_CLASSIFY, "%s: [%p] Src: %#.8x:%u, Dst: %#.8x:%u, Proto: %x, count: %d\n", "FilterCheckPacket",
           static_cast<PVOID>(Adapter), Swap32(WireStored32(IpHeader + IP_SRC)), Swap16(SourcePort), packet.HostDestAddr,
           Swap16(DestPort), packet.Protocol, LoadRelaxed(MacBlock.NumSubnetFilters));

  ULONG verdict = FilterActionPassthru;
  if (CheckAgentTraffic(Adapter, IpHeader, packet, &verdict)) {
    DECIDED(kNoRow, "FilterCheckPacket", verdict);
    return verdict;
  }

  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  verdict = ClassifyRows(IpHeader, packet);
  LOCK_RELEASE(&GlobalLock, "Read lock");
  return verdict;
}
