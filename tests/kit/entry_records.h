// Connection records put on an adapter's active list by hand, for the
// queries that read the table: they are copied into free records of the
// adapter's pool and taken off the list again before the adapter is unbound.
// Nothing may add, remove or age records meanwhile (no packets, no clock).
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <span>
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
  // The records go into a run of free pool records (the index holds pool
  // records only), which is given back to the free list as it was.
  PlacedEntries(ADAPTER* adapter, std::vector<FILTER> records) : adapter_(adapter) {
    std::stable_sort(records.begin(), records.end(), [](const FILTER& a, const FILTER& b) {
      return a.Protocol != b.Protocol ? a.Protocol < b.Protocol : ntohs(a.Handle) < ntohs(b.Handle);
    });
    FILTER_TABLE_SPACE& table = adapter_->FilterTable;
    RecursiveLockAcquire(&adapter_->Lock);
    saved_ = table.FilterList;
    std::vector<bool> free(FILTER_POOL_SIZE, false);
    for (FILTER* f = table.FilterFreeList; f != nullptr; f = f->Next) {
      savedFree_.push_back(f);
      free[f - table.Pool] = true;
    }
    size_t first = 0;
    for (size_t run = 0; first + run < FILTER_POOL_SIZE && run < records.size();) {
      if (free[first + run]) {
        run++;
      } else {
        first += run + 1;
        run = 0;
      }
    }
    if (first + records.size() > FILTER_POOL_SIZE) std::abort();  // no run of free records that long
    placed_ = std::span<FILTER>(table.Pool + first, records.size());
    LinkFree([&](const FILTER* f) { return f < placed_.data() || f >= placed_.data() + placed_.size(); });
    FILTER* previous = nullptr;
    for (size_t i = 0; i < records.size(); i++) {
      FILTER& r = placed_[i];
      r = records[i];
      r.Prev = previous;
      r.Next = nullptr;
      if (previous != nullptr) previous->Next = &r;
      previous = &r;
    }
    table.FilterList = placed_.empty() ? nullptr : placed_.data();
    FilterIndexRebuild(adapter_);
    RecursiveLockRelease(&adapter_->Lock);
  }
  ~PlacedEntries() {
    RecursiveLockAcquire(&adapter_->Lock);
    adapter_->FilterTable.FilterList = saved_;
    LinkFree([](const FILTER*) { return true; });
    FilterIndexRebuild(adapter_);
    RecursiveLockRelease(&adapter_->Lock);
  }
  PlacedEntries(const PlacedEntries&) = delete;
  PlacedEntries& operator=(const PlacedEntries&) = delete;

  // In list order.
  std::span<const FILTER> Records() const { return placed_; }

 private:
  // The free list as it was found, of the records Keep admits.
  template <typename Keep>
  void LinkFree(Keep keep) {
    FILTER* head = nullptr;
    for (auto it = savedFree_.rbegin(); it != savedFree_.rend(); ++it) {
      if (!keep(*it)) continue;
      (*it)->Prev = nullptr;
      (*it)->Next = head;
      head = *it;
    }
    adapter_->FilterTable.FilterFreeList = head;
  }

  ADAPTER* adapter_;
  std::span<FILTER> placed_;
  std::vector<FILTER*> savedFree_;
  FILTER* saved_ = nullptr;
};

}  // namespace kit
