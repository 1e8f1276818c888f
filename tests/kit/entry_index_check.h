// The connection table's index against the list walk: operations read from
// a byte stream (a seeded generator's or a fuzzer's) add, remove, age,
// answer and clear records, with handles that repeat and tuples that are
// equal across protocols and SIC records, and every search by handle and by
// tuple is checked to find the record the walk finds.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connection/entry_table.h"
#include "kernel/control.h"
#include "proto_mini/adapter.h"
#include "proto_mini/lock.h"

// The checks' own loops over every record need no coverage of their own,
// and under a fuzzer's compare tracing would cost more than the searches.
#if defined(__clang__)
#define KIT_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define KIT_NO_COVERAGE
#endif

namespace kit {

class EntryIndexCheck {
 public:
  explicit EntryIndexCheck(ADAPTER* adapter) : adapter_(adapter) {}

  // Full, and past it, from any table: FILTER_POOL_SIZE + 8 adds whose
  // stored handles fall, so that each goes in at the head of the list, a
  // few buckets are crowded, and the last adds evict.
  static void Fill(ADAPTER* adapter) {
    for (ULONG i = 0; i < FILTER_POOL_SIZE + 8; i++) {
      NextHandle = ntohs(static_cast<USHORT>(0xFFFF - i));
      const FILTER t = Connection(static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 3));
      FilterAddEntry(adapter, &t);
    }
  }

  // What the fill operation does in place of Fill (under the Lock), e.g.
  // bring back a full table checked once before, because a fill costs
  // thousands of adds and a check of every record.
  void SetFill(std::function<void()> fill) { fill_ = std::move(fill); }
  bool Filled() const { return filled_; }

  // One operation from In (zeros once it runs dry). FALSE once a search
  // through the index found another record than the walk; Fault() says
  // which.
  template <typename Bytes>
  bool Step(Bytes& in) {
    RecursiveLockAcquire(&adapter_->Lock);
    const uint8_t what = in();
    switch (what % 8) {
      case 0:
      case 1:
        AddOne(Connection(in(), in()), in());
        break;
      case 2:
        AddOne(SicRecord(in(), in(), in()), in());
        break;
      case 3:
        if (FILTER* f = Nth(in())) FilterRemoveEntry(adapter_, f);
        break;
      case 4:
        km::ClockAdvance(static_cast<int64_t>(in() % 70) * km::kTicksPerSecond);
        FilterCheckEntries(adapter_);
        break;
      case 5:
        // The agent answers or the connection closes: flags only.
        if (FILTER* f = Nth(in())) f->Flags ^= (what & 0x10) ? FILTER_CLOSED : FILTER_PENDING;
        break;
      case 6:
        if ((what & 0x30) == 0x10) {
          FilterClearEntries(adapter_);
        } else if ((what & 0xF0) == 0x20 && !filled_) {
          filled_ = true;  // once: the adds after it evict
          if (fill_) {
            fill_();
          } else {
            Fill(adapter_);
            CheckAll();
          }
          // The last add went in at the head.
          if (FILTER* f = adapter_->FilterTable.FilterList) {
            lastHandle_ = f->Handle;
            lastTuple_ = *f;
          }
        }
        break;
      default:
        Probe(ProbeKey(in(), in(), in()));
        break;
    }
    // The keys this step may have changed the answer for, against the
    // first record of the list that answers them (the walk's rule for
    // these keys, without its cost per record on a full table).
    for (uint16_t h : kHandles) Compare(ByHandle(htons(h)), FirstWithHandle(htons(h)));
    Compare(ByHandle(lastHandle_), FirstWithHandle(lastHandle_));
    Compare(ByTuple(TupleOf(&lastTuple_)), FirstWithTuple(TupleOf(&lastTuple_)));
    RecursiveLockRelease(&adapter_->Lock);
    return fault_.empty();
  }

  // Every handle and tuple of the active list, each once, against one walk.
  KIT_NO_COVERAGE bool CheckAll() {
    RecursiveLockAcquire(&adapter_->Lock);
    const FILTER_TABLE_SPACE& now = adapter_->FilterTable;
    // The first record of the list with each handle and each tuple.
    byHandle_.clear();
    byTuple_.clear();
    size_t active = 0;
    for (FILTER* f = now.FilterList; f != nullptr; f = f->Next) {
      active++;
      NoteHandle(f);
      NoteTuple(f);
    }
    for (const auto& [handle, first] : byHandle_) Compare(ByHandle(handle), first);
    for (const auto& [tuple, first] : byTuple_) Compare(ByTuple(tuple), first);
    mostActive_ = std::max(mostActive_, active);
    RecursiveLockRelease(&adapter_->Lock);
    return fault_.empty();
  }

  // Given Since, a copy of this table whose index was checked whole: each
  // chain where the table now differs from it (a record, a link or a head
  // changed, under its old or its new keys) must link exactly the active
  // records of its bucket, in list order, so that any search on it finds
  // what the walk finds; and the handles and tuples of the records that
  // changed (up to kChangedKeys of them) must be found as the walk finds
  // them. On a full table this costs about a walk of the list, where
  // checking every key would cost thousands of searches.
  KIT_NO_COVERAGE bool CheckSince(const FILTER_TABLE_SPACE& since) {
    RecursiveLockAcquire(&adapter_->Lock);
    const FILTER_TABLE_SPACE& now = adapter_->FilterTable;
    const FILTER_INDEX& index = now.Index;
    std::vector<char> handleDoubt(FILTER_INDEX_BUCKETS, 0);
    std::vector<char> tupleDoubt(FILTER_INDEX_BUCKETS, 0);
    for (ULONG b = 0; b < FILTER_INDEX_BUCKETS; b++) {
      if (index.HandleHead[b] != since.Index.HandleHead[b]) handleDoubt[b] = 1;
      if (index.TupleHead[b] != since.Index.TupleHead[b]) tupleDoubt[b] = 1;
    }
    // The records that changed, before and after.
    std::vector<const FILTER*> changed;
    for (ULONG at = 0; at < FILTER_POOL_SIZE; at++) {
      const FILTER& a = now.Pool[at];
      const FILTER& b = since.Pool[at];
      if (std::memcmp(&a, &b, sizeof a) == 0 && index.HandleNext[at] == since.Index.HandleNext[at] &&
          index.TupleNext[at] == since.Index.TupleNext[at]) {
        continue;
      }
      for (const FILTER* f : {&a, &b}) {
        handleDoubt[FilterIndexHandleBucket(f->Handle)] = 1;
        tupleDoubt[FilterIndexTupleBucket(f)] = 1;
        changed.push_back(f);
      }
    }
    byHandle_.clear();
    byTuple_.clear();
    // Each doubted chain read alongside the list.
    std::vector<USHORT> handleAt(index.HandleHead, index.HandleHead + FILTER_INDEX_BUCKETS);
    std::vector<USHORT> tupleAt(index.TupleHead, index.TupleHead + FILTER_INDEX_BUCKETS);
    size_t active = 0;
    for (FILTER* f = now.FilterList; f != nullptr && fault_.empty(); f = f->Next) {
      active++;
      const auto position = static_cast<USHORT>(f - now.Pool);
      const ULONG handleBucket = FilterIndexHandleBucket(f->Handle);
      const ULONG tupleBucket = FilterIndexTupleBucket(f);
      ChainStep("handle", handleBucket, position, handleDoubt, handleAt, index.HandleNext);
      ChainStep("tuple", tupleBucket, position, tupleDoubt, tupleAt, index.TupleNext);
      // A changed record's keys lie in doubted buckets.
      if (handleDoubt[handleBucket]) NoteHandle(f);
      if (tupleDoubt[tupleBucket]) NoteTuple(f);
    }
    for (ULONG b = 0; b < FILTER_INDEX_BUCKETS && fault_.empty(); b++) {
      if ((handleDoubt[b] && handleAt[b] != FILTER_INDEX_NONE) || (tupleDoubt[b] && tupleAt[b] != FILTER_INDEX_NONE)) {
        fault_ = "chain " + std::to_string(b) + " goes on past the records of the list";
      }
    }
    // Searches for the keys of at most kChangedKeys changed records, spread
    // over them: an ageing that empties a full table changes them all.
    const size_t stride = changed.size() / kChangedKeys + 1;
    for (size_t i = 0; i < changed.size() && fault_.empty(); i += stride) {
      const FILTER* f = changed[i];
      Compare(ByHandle(f->Handle), Noted(byHandle_, f->Handle));
      Compare(ByTuple(TupleOf(f)), Noted(byTuple_, TupleOf(f)));
    }
    mostActive_ = std::max(mostActive_, active);
    RecursiveLockRelease(&adapter_->Lock);
    return fault_.empty();
  }

  const std::string& Fault() const { return fault_; }
  // What the checks of the whole list have seen: the most records active,
  // and records that a search had to choose between.
  size_t MostActive() const { return mostActive_; }
  size_t SharedHandles() const { return sharedHandles_; }
  size_t SharedTuples() const { return sharedTuples_; }

 private:
  // Handles that the adds are made to reuse: after a wrap, equal handles
  // sit side by side; 8192 and 8448 share their low stored byte.
  static constexpr uint16_t kHandles[] = {8192, 8193, 8448, 65535};
  static constexpr size_t kChangedKeys = 64;

  static FILTER ByHandle(USHORT handle) {
    FILTER k{};
    k.Flags = FILTER_MATCH_HANDLE;
    k.Handle = handle;
    return k;
  }

  // The key of a tuple search, from the tuple as TupleOf packs it.
  static FILTER ByTuple(const std::pair<uint64_t, uint32_t>& tuple) {
    FILTER k{};
    k.Flags = FILTER_MATCH_TUPLE;
    k.SrcIpAddr = static_cast<ULONG>(tuple.first >> 32);
    k.DstIpAddr = static_cast<ULONG>(tuple.first);
    k.SrcPort = static_cast<USHORT>(tuple.second >> 16);
    k.DstPort = static_cast<USHORT>(tuple.second);
    return k;
  }

  struct TupleHash {
    size_t operator()(const std::pair<uint64_t, uint32_t>& t) const {
      return std::hash<uint64_t>()(t.first * 0x9E3779B97F4A7C15ull ^ t.second);
    }
  };

  KIT_NO_COVERAGE static std::pair<uint64_t, uint32_t> TupleOf(const FILTER* f) {
    return {static_cast<uint64_t>(f->SrcIpAddr) << 32 | f->DstIpAddr,
            static_cast<uint32_t>(f->SrcPort) << 16 | f->DstPort};
  }

  // A small space, so that tuples repeat; the protocol is not part of a
  // tuple's match but is of the list order.
  static FILTER Connection(uint8_t a, uint8_t b) {
    FILTER t{};
    t.Protocol = t.EntryProtocol = (a & 1) ? 17 : 6;
    t.SrcIpAddr = htonl(0x0A000005u + ((a >> 1) & 1));
    t.SrcPort = htons(static_cast<uint16_t>(40000 + ((a >> 2) & 7)));
    t.DstIpAddr = htonl(0x01020300u + (b & 3));
    t.DstPort = htons((b & 4) ? 443 : 53);
    return t;
  }

  // A SIC record with a handle of the set and the connections' tuples; with
  // SIC_IP 0 it answers handle and tuple searches like a connection.
  static FILTER SicRecord(uint8_t a, uint8_t b, uint8_t c) {
    FILTER t = Connection(a, b);
    t.Flags = FILTER_SIC;
    t.Handle = htons(kHandles[c & 3]);
    t.SIC_IP = (c & 4) ? 0 : htonl(0x0A090909u);
    t.SIC_PORT = htons(static_cast<uint16_t>(47000 + ((c >> 3) & 3)));
    return t;
  }

  FILTER ProbeKey(uint8_t a, uint8_t b, uint8_t c) const {
    FILTER k = Connection(a, b);
    switch (c & 3) {
      case 0:
        k.Flags = FILTER_MATCH_HANDLE;
        k.Handle = htons(kHandles[(c >> 2) & 3]);
        break;
      case 1:
        k.Flags = FILTER_MATCH_TUPLE;
        break;
      case 2:
        k.Flags = FILTER_MATCH_HANDLE | FILTER_MATCH_TUPLE;
        k.Handle = htons(static_cast<uint16_t>(8192 + (c >> 2)));
        break;
      default:
        k.Flags = FILTER_SIC;
        k.SIC_IP = (c & 4) ? 0 : htonl(0x0A090909u);
        k.SIC_PORT = htons(static_cast<uint16_t>(47000 + ((c >> 3) & 3)));
        break;
    }
    return k;
  }

  void AddOne(const FILTER& t, uint8_t reuse) {
    // Handles that come round again, as after a wrap.
    if (reuse & 0x80) NextHandle = kHandles[reuse & 3];
    if (FILTER* f = FilterAddEntry(adapter_, &t)) {
      lastHandle_ = f->Handle;
      lastTuple_ = *f;
    }
  }

  FILTER* Nth(uint8_t n) const {
    FILTER* f = adapter_->FilterTable.FilterList;
    for (uint8_t i = 0; f != nullptr && i < n; i++) f = f->Next;
    return f;
  }

  // Notes F as the first record with its handle (its tuple) unless an
  // earlier one answers it. SIC records with an address answer neither
  // kind of search: their keys are noted with no record.
  KIT_NO_COVERAGE void NoteHandle(FILTER* f) { Note(byHandle_, f->Handle, f, sharedHandles_); }
  KIT_NO_COVERAGE void NoteTuple(FILTER* f) { Note(byTuple_, TupleOf(f), f, sharedTuples_); }

  template <typename Map, typename Key>
  KIT_NO_COVERAGE static void Note(Map& map, const Key& key, FILTER* f, size_t& shared) {
    FILTER* first = f->SIC_IP == 0 ? f : nullptr;
    const auto placed = map.emplace(key, first);
    if (placed.second || first == nullptr) return;
    if (placed.first->second == nullptr) {
      placed.first->second = first;
    } else {
      shared++;
    }
  }

  // The record noted for Key, or none.
  template <typename Map, typename Key>
  KIT_NO_COVERAGE static FILTER* Noted(const Map& map, const Key& key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
  }

  // The list's next record in a doubted bucket must be where its chain is.
  KIT_NO_COVERAGE void ChainStep(const char* kind, ULONG bucket, USHORT position, const std::vector<char>& doubt,
                                 std::vector<USHORT>& at, const USHORT* next) {
    if (!doubt[bucket] || !fault_.empty()) return;
    if (at[bucket] != position) {
      fault_ = std::string(kind) + " chain " + std::to_string(bucket) + ": position " + std::to_string(at[bucket]) +
               " where the list has " + std::to_string(position);
      return;
    }
    at[bucket] = next[position];
  }

  void Probe(const FILTER& key) { Compare(key, FilterWalkFirstMatch(adapter_, &key, FALSE)); }

  // SIC records with an address answer neither a handle nor a tuple.
  KIT_NO_COVERAGE FILTER* FirstWithHandle(USHORT handle) const {
    for (FILTER* f = adapter_->FilterTable.FilterList; f != nullptr; f = f->Next) {
      if (f->SIC_IP == 0 && f->Handle == handle) return f;
    }
    return nullptr;
  }

  KIT_NO_COVERAGE FILTER* FirstWithTuple(const std::pair<uint64_t, uint32_t>& tuple) const {
    for (FILTER* f = adapter_->FilterTable.FilterList; f != nullptr; f = f->Next) {
      if (f->SIC_IP == 0 && TupleOf(f) == tuple) return f;
    }
    return nullptr;
  }

  void Compare(const FILTER& key, FILTER* expected) {
    FILTER* found = FilterIndexFirstMatch(adapter_, &key);
    if (found == expected || !fault_.empty()) return;
    fault_ = "key flags " + std::to_string(key.Flags) + " handle " + std::to_string(ntohs(key.Handle)) +
             ": index " + Where(found) + ", walk " + Where(expected);
  }

  std::string Where(const FILTER* f) const {
    if (f == nullptr) return "none";
    std::string at = "record ";
    at.append(std::to_string(f - adapter_->FilterTable.Pool));
    return at;
  }

  ADAPTER* adapter_;
  USHORT lastHandle_ = 0;
  FILTER lastTuple_{};
  std::string fault_;
  bool filled_ = false;
  std::function<void()> fill_;
  // CheckAll's, kept so that their room is reused.
  std::unordered_map<USHORT, FILTER*> byHandle_;
  std::unordered_map<std::pair<uint64_t, uint32_t>, FILTER*, TupleHash> byTuple_;
  size_t mostActive_ = 0;
  size_t sharedHandles_ = 0;
  size_t sharedTuples_ = 0;
};

}  // namespace kit
