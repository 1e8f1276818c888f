// Classification: the agent's own traffic and liveness first, then the
// filter table row by row.
#include "filter/classify.h"

#include "base/debug.h"

#include "base/wire.h"
#include "connection/entry_table.h"
#include "filter/proxy_status.h"
#include "filter/verdict_index.h"
#include "fragment/fragment.h"
#include "proto_mini/adapter.h"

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

// An excluded range that holds the destination passes what its rule
// admits, or rejects it.
BOOLEAN ExcludedRangeDecides(const SUBNET_FILTER* Row, const PACKET_FACTS& Packet, PULONG Verdict) {
  if (Packet.HostDestAddr < Row->DestIpSubnet || Packet.HostDestAddr > Row->DestIpSubnetMask) return FALSE;
  ULONG verdict;
  if (!ProtocolPortAction(Row, Packet, &verdict)) return FALSE;
  *Verdict = verdict == FilterActionProcess ? FilterActionPassthru : FilterActionReject;
  return TRUE;
}

// The second walk: the first excluded range that decides replaces the
// verdict.
VOID ApplyExcludedRanges(ULONG Rows, const PACKET_FACTS& Packet, PULONG Verdict) {
  for (ULONG i = 0; i < Rows; i++) {
    const SUBNET_FILTER* row = &MacBlock.SubnetFilters[i];
    if (!(row->Flags & SubnetFlagExcludedRange)) continue;
    DBGPRINT(DBG_CLASSIFY, "Checking excluded IP range %#.8x to %#.8x for %#.8x\n", row->DestIpSubnet,
             row->DestIpSubnetMask, Packet.HostDestAddr);
    if (ExcludedRangeDecides(row, Packet, Verdict)) {
      DECIDED(i, "FilterCheckPacket", *Verdict);
      return;
    }
  }
}

// The same from the index: the excluded ranges on the path from the
// destination's leaf, the first in table order deciding.
VOID IndexedExcludedRanges(const VERDICT_INDEX* Index, ULONG Leaf, const PACKET_FACTS& Packet, PULONG Verdict) {
  const VERDICT_ROWS* ranges = &Index->ExcludedRanges;
  ULONG first = VERDICT_NO_ROW;
  ULONG verdict = *Verdict;
  for (ULONG node = Leaf; node != 0; node = Index->Up[node]) {
    for (ULONG j = ranges->Nodes[node]; j < ranges->Nodes[node + 1]; j++) {
      const ULONG i = ranges->Rows[j];
      if (i >= first) break;
      if (ExcludedRangeDecides(&MacBlock.SubnetFilters[i], Packet, &verdict)) {
        first = i;
        break;
      }
    }
  }
  if (first != VERDICT_NO_ROW) *Verdict = verdict;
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

// What one row makes of the packet: nothing (the walk goes on), a verdict
// that ends the walk at once, or a verdict decided by this row that its
// exclusions and the excluded ranges may still replace. Matched is set
// when the row's destination holds the packet's. Rows are independent of
// each other, so any order that finds the first row to act finds the
// walk's verdict.
enum class RowOutcome { GoesOn, Returns, Decides };

_Requires_lock_held_(GlobalLock)
inline RowOutcome ClassifyRow(ULONG Index, const UCHAR* IpHeader, const PACKET_FACTS& packet, PULONG Verdict,
                              PBOOLEAN Matched) {
  const SUBNET_FILTER* row = &MacBlock.SubnetFilters[Index];
  const ULONG flags = row->Flags;
  const LONG i = static_cast<LONG>(Index);

  if ((flags & (SubnetFlagForceTunnel | SubnetFlagForcePassthru)) && packet.DestPort == row->Port &&
      packet.Protocol == row->Protocol) {
    const BOOLEAN tunnel = (flags & SubnetFlagForceTunnel) != 0;
    *Verdict = tunnel ? FilterActionProcess : FilterActionPassthru;
    const UCHAR* d = IpHeader + IP_DST;
    DBGPRINT(DBG_CLASSIFY, "Always packet forced %s => %3d.%3d.%3d.%3d: %d\n", tunnel ? "Tunneled" : "Not tunneled",
             d[0], d[1], d[2], d[3], Swap16(packet.DestPort));
    DECIDED(i, "FilterCheckPacket", *Verdict);
    return RowOutcome::Returns;
  }

  if (row->DestIpSubnet == SUBNET_WILDCARD) {
    if ((flags & SUBNET_LOW_FLAGS) == 0 && FilterCheckIpExclusion(row, packet.DestAddr, Verdict)) {
      DECIDED(i, "FilterCheckIpExclusion", *Verdict);
      return RowOutcome::Returns;
    }
    if (packet.Protocol == row->Protocol && packet.DestPort == row->Port &&
        (flags & (SubnetFlagPort | SubnetFlagPortReject))) {
      *Verdict = (flags & SubnetFlagPort) ? FilterActionProcess : FilterActionReject;
      DECIDED(i, "FilterCheckPacket", *Verdict);
      return RowOutcome::Decides;
    }
  }

  if ((flags & SubnetFlagHostPort) && packet.DestAddr == row->DestIpSubnet && packet.DestPort == row->Port) {
    *Verdict = FilterActionProcess;
    DECIDED(i, "FilterCheckPacket", *Verdict);
    return RowOutcome::Returns;
  }

  if (FilterCheckIpMatch(row, packet.DestAddr, packet.HostDestAddr, i)) {
    *Matched = TRUE;
    if (packet.LaterFragment) {
      *Verdict = FilterActionProcess;
      DECIDED(i, "FilterCheckPacket", *Verdict);
      return RowOutcome::Decides;
    }
    if ((flags & SUBNET_HIGH_FLAGS) && FilterCheckIpExclusion(row, packet.DestAddr, Verdict)) {
      DECIDED(i, "FilterCheckIpExclusion", *Verdict);
      return RowOutcome::Returns;
    }
    if (ProtocolPortAction(row, packet, Verdict)) {
      DECIDED(i, "FilterCheckProtocolPortAction", *Verdict);
      return RowOutcome::Decides;
    }
  }
  return RowOutcome::GoesOn;
}

// No row decided.
_Requires_lock_held_(GlobalLock)
ULONG Undecided(BOOLEAN Matched) {
  // A destination inside a tunnelled subnet that no rule admits.
  const ULONG verdict = Matched ? FilterActionReject : FilterActionPassthru;
  DECIDED(MacBlock.NumSubnetFilters, "FilterCheckPacket", verdict);
  return verdict;
}

// Row Decided gave Verdict: the exclusions of that row, then the excluded
// ranges, walked or from the index (the destination at Leaf).
_Requires_lock_held_(GlobalLock)
ULONG FinishDecided(ULONG Decided, const PACKET_FACTS& packet, ULONG Verdict, const VERDICT_INDEX* Index,
                    ULONG Leaf) {
  const SUBNET_FILTER* row = &MacBlock.SubnetFilters[Decided];
  if ((row->Flags & SUBNET_LOW_FLAGS) && row->NumExcluded > 0 &&
      FilterCheckIpExclusion(row, packet.DestAddr, &Verdict)) {
    DECIDED(Decided, "FilterCheckIpExclusion", Verdict);
  }
  if (Index != NULL) {
    IndexedExcludedRanges(Index, Leaf, packet, &Verdict);
  } else {
    ApplyExcludedRanges(MacBlock.NumSubnetFilters, packet, &Verdict);
  }
  DECIDED(Decided, "FilterCheckPacket", Verdict);
  return Verdict;
}

// The table, row by row: the first row that decides, then the exclusions of
// that row and the excluded ranges.
_Requires_lock_held_(GlobalLock)
ULONG WalkRows(const UCHAR* IpHeader, const PACKET_FACTS& packet) {
  ULONG verdict = FilterActionPassthru;
  BOOLEAN matched = FALSE;
  const ULONG rows = MacBlock.NumSubnetFilters;
  for (ULONG i = 0; i < rows; i++) {
    const RowOutcome outcome = ClassifyRow(i, IpHeader, packet, &verdict, &matched);
    if (outcome == RowOutcome::Returns) return verdict;
    if (outcome == RowOutcome::Decides) return FinishDecided(i, packet, verdict, NULL, 0);
  }
  return Undecided(matched);
}

// The walk's verdict from the rows that the index names for the packet:
// the first row with a rule for its protocol and port whatever the
// destination, and the rows of the nodes on its destination's path, each
// node's in table order. The first of them to act is the row that
// the walk would stop at.
_Requires_lock_held_(GlobalLock)
ULONG IndexedRows(const VERDICT_INDEX* Index, const UCHAR* IpHeader, const PACKET_FACTS& packet) {
  ULONG first = VerdictPortRule(Index, packet.Protocol, packet.DestPort);
  RowOutcome outcome = RowOutcome::GoesOn;
  ULONG verdict = FilterActionPassthru;
  BOOLEAN matched = FALSE;
  const VERDICT_ROWS* destinations = &Index->Destinations;
  const ULONG leaf = VerdictLeaf(Index, packet.HostDestAddr);
  for (ULONG node = leaf; node != 0; node = Index->Up[node]) {
    for (ULONG j = destinations->Nodes[node]; j < destinations->Nodes[node + 1]; j++) {
      const ULONG i = destinations->Rows[j];
      if (i >= first) break;
      const RowOutcome acted = ClassifyRow(i, IpHeader, packet, &verdict, &matched);
      if (acted != RowOutcome::GoesOn) {
        first = i;
        outcome = acted;
        break;
      }
    }
  }
  if (first == VERDICT_NO_ROW) return Undecided(matched);
  // No row before the port rule's acted: that row acts, by its rule.
  if (outcome == RowOutcome::GoesOn) outcome = ClassifyRow(first, IpHeader, packet, &verdict, &matched);
  if (outcome == RowOutcome::Returns) return verdict;
  return FinishDecided(first, packet, verdict, Index, leaf);
}

// With the classification trace on, the rows are walked, so that every
// row's lines are printed.
_Requires_lock_held_(GlobalLock)
ULONG ClassifyRows(const UCHAR* IpHeader, const PACKET_FACTS& packet) {
  const VERDICT_INDEX* index = VerdictIndex;
  if (index != NULL && !(DebugFlags() & DBG_CLASSIFY)) return IndexedRows(index, IpHeader, packet);
  return WalkRows(IpHeader, packet);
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
