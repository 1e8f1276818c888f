// Connection records put on an adapter's active list by hand, for the
// queries that read the table: the records live here, not in the adapter's
// pool, and are taken off the list again before the adapter is unbound.
// Nothing may add, remove or age records meanwhile (no packets, no clock).
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <vector>

#include "connection/entry_table.h"
#include "proto_mini/adapter.h"
#include "proto_mini/lock.h"

namespace kit {

// A connection record (network order throughout, as the table keeps them).
inline FILTER ConnectionRecord(uint8_t protocol, uint16_t handle, uint32_t src, uint16_t srcPort, uint32_t dst,
                               uint16_t dstPort) {
  FILTER r = {};
  r.Protocol = protocol;
  r.EntryProtocol = protocol;
  r.Handle = htons(handle);
  r.ProxyPort = htons(handle);
  r.SrcIpAddr = src;
  r.SrcPort = htons(srcPort);
  r.DstIpAddr = dst;
  r.DstPort = htons(dstPort);
  return r;
}

class PlacedEntries {
 public:
  // Linked in the table's order: Protocol, then the handle in host order.
  PlacedEntries(ADAPTER* adapter, std::vector<FILTER> records) : adapter_(adapter), records_(std::move(records)) {
    std::stable_sort(records_.begin(), records_.end(), [](const FILTER& a, const FILTER& b) {
      return a.Protocol != b.Protocol ? a.Protocol < b.Protocol : ntohs(a.Handle) < ntohs(b.Handle);
    });
    RecursiveLockAcquire(&adapter_->Lock);
    saved_ = adapter_->FilterTable.FilterList;
    FILTER* previous = nullptr;
    for (FILTER& r : records_) {
      r.Prev = previous;
      r.Next = nullptr;
      if (previous != nullptr) previous->Next = &r;
      previous = &r;
    }
    adapter_->FilterTable.FilterList = records_.empty() ? nullptr : &records_[0];
    RecursiveLockRelease(&adapter_->Lock);
  }
  ~PlacedEntries() {
    RecursiveLockAcquire(&adapter_->Lock);
    adapter_->FilterTable.FilterList = saved_;
    RecursiveLockRelease(&adapter_->Lock);
  }
  PlacedEntries(const PlacedEntries&) = delete;
  PlacedEntries& operator=(const PlacedEntries&) = delete;

  // In list order.
  const std::vector<FILTER>& Records() const { return records_; }

 private:
  ADAPTER* adapter_;
  std::vector<FILTER> records_;
  FILTER* saved_ = nullptr;
};

}  // namespace kit
