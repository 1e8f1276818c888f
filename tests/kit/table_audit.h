// An audit of one adapter's tables and coalescing pool: every connection,
// fragment and probe record on exactly one of its two lists (the active one
// linked both ways, the free one with Prev none), and every descriptor either
// on the free queue or owned by exactly one packet that an active record
// holds. One line per fault, as kit::Leftovers gives them. Call it with
// nothing else running on the adapter.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/host.h"
#include "proto_mini/adapter.h"

namespace kit {
namespace detail {

template <typename Record>
void AuditLists(std::vector<std::string>& out, const char* what, Record* active, Record* free, size_t pool) {
  std::set<const Record*> seen;
  const Record* previous = nullptr;
  for (const Record* r = active; r != nullptr; r = r->Next) {
    if (!seen.insert(r).second) {
      out.push_back(std::string(what) + ": the active list loops");
      return;
    }
    if (r->Prev != previous) out.push_back(std::string(what) + ": an active record's Prev is not its predecessor");
    previous = r;
  }
  for (const Record* r = free; r != nullptr; r = r->Next) {
    if (!seen.insert(r).second) {
      out.push_back(std::string(what) + ": a record on both lists, or the free list loops");
      return;
    }
    if (r->Prev != nullptr) out.push_back(std::string(what) + ": a free record with a Prev");
  }
  if (seen.size() != pool) {
    out.push_back(std::string(what) + ": " + std::to_string(seen.size()) + " of " + std::to_string(pool) +
                  " records on the lists");
  }
}

// Counts a descriptor once, wherever it is seen.
struct DescriptorAudit {
  ADAPTER* adapter;
  std::vector<std::string>& out;
  std::set<const COALESCE_DESC*> seen;

  void See(const COALESCE_DESC* d, const char* where) {
    const COALESCE_DESC* first = adapter->CoalesceDesc;
    if (d == nullptr || d < first || d >= first + COALESCE_SLICES) {
      out.push_back(std::string("a descriptor outside the pool ") + where);
    } else if (!seen.insert(d).second) {
      out.push_back(std::string("a descriptor seen twice, the second time ") + where);
    }
  }
  void SeePacket(QZPACKET* packet, const char* where) {
    See(static_cast<const COALESCE_DESC*>(PacketPluginContext(packet)), where);
  }
};

inline QZPACKET* NextHeld(QZPACKET* packet) {
  return static_cast<QZPACKET*>(HostField<PVOID>(packet, QzLayoutNextPacket));
}

}  // namespace detail

inline std::vector<std::string> TableFaults(ADAPTER* adapter) {
  std::vector<std::string> out;
  detail::AuditLists(out, "connections", adapter->FilterTable.FilterList, adapter->FilterTable.FilterFreeList,
                     FILTER_POOL_SIZE);
  detail::AuditLists(out, "fragments", adapter->FragmentTable.FragmentList,
                     adapter->FragmentTable.FragmentFreeList, FRAGMENT_POOL_SIZE);
  detail::AuditLists(out, "probes", adapter->ArpProbeTable.ArpProbeList, adapter->ArpProbeTable.ArpProbeFreeList,
                     ARP_PROBE_POOL_SIZE);
  if (!out.empty() || adapter->CoalesceDesc == nullptr) return out;

  detail::DescriptorAudit audit{adapter, out, {}};
  size_t queued = 0;
  for (PVOID d = adapter->CoalesceFreeQueue.Head; d != nullptr && queued <= COALESCE_SLICES;
       d = *static_cast<PVOID*>(d)) {
    audit.See(static_cast<const COALESCE_DESC*>(d), "on the free queue");
    queued++;
  }
  if (queued != adapter->CoalesceFreeQueue.Count) {
    out.push_back("the free queue links " + std::to_string(queued) + " descriptors and counts " +
                  std::to_string(adapter->CoalesceFreeQueue.Count));
  }
  for (FILTER* f = adapter->FilterTable.FilterList; f != nullptr; f = f->Next) {
    for (QZPACKET* p = f->PendingHead; p != nullptr; p = detail::NextHeld(p)) {
      audit.SeePacket(p, "held by a connection");
    }
  }
  for (FRAGMENT* f = adapter->FragmentTable.FragmentList; f != nullptr; f = f->Next) {
    for (QZPACKET* p = f->Packets; p != nullptr; p = detail::NextHeld(p)) audit.SeePacket(p, "held by a fragment");
  }
  for (ARP_PROBE* p = adapter->ArpProbeTable.ArpProbeList; p != nullptr; p = p->Next) {
    if (p->HeldPacket != nullptr) audit.SeePacket(p->HeldPacket, "held by a probe");
  }
  if (audit.seen.size() != COALESCE_SLICES) {
    out.push_back(std::to_string(audit.seen.size()) + " of " + std::to_string(COALESCE_SLICES) +
                  " descriptors free or held");
  }
  return out;
}

}  // namespace kit
