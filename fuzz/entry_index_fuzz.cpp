// The connection table's index against the list walk: each input is a
// sequence of table operations (see entry_index_check.h), run on an empty
// table; any search through the index that finds another record than the
// walk, a chain that does not link its bucket's records in list order, or
// a list that ends up not whole, stops the fuzzer. The empty and
// the full table are made once, the full one checked whole, and each input
// starts from a copy of the empty one and its fill brings back a copy of the
// full one: so an input runs the same whatever ran before it, and a fill
// costs a copy rather than thousands of adds and a check of every record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "entry_index_check.h"
#include "loaded_plugin.h"
#include "host/sim.h"
#include "kernel/control.h"
#include "proto_mini/adapter.h"

namespace {

void Clear(ADAPTER* adapter) {
  RecursiveLockAcquire(&adapter->Lock);
  FilterClearEntries(adapter);
  NextHandle = FILTER_FIRST_HANDLE;
  RecursiveLockRelease(&adapter->Lock);
}

// A table and the next handle with it.
struct Copy {
  FILTER_TABLE_SPACE table;
  USHORT nextHandle;

  void Take(const ADAPTER* adapter) {
    std::memcpy(&table, &adapter->FilterTable, sizeof table);
    nextHandle = NextHandle;
  }
  // Under the Lock, over a table whose records hold nothing: the pool's
  // pointers are the same adapter's, so the copy is whole as it stands.
  void Restore(ADAPTER* adapter) const {
    std::memcpy(&adapter->FilterTable, &table, sizeof table);
    NextHandle = nextHandle;
  }
};

struct Tables {
  Copy empty;
  Copy full;  // after a fill of the empty one
};

const Tables& MadeOnce(ADAPTER* adapter) {
  static const Tables* tables = [adapter] {
    auto* made = new Tables;
    Clear(adapter);
    made->empty.Take(adapter);
    RecursiveLockAcquire(&adapter->Lock);
    kit::EntryIndexCheck::Fill(adapter);
    RecursiveLockRelease(&adapter->Lock);
    kit::EntryIndexCheck check(adapter);
    if (!check.CheckAll()) {
      std::fprintf(stderr, "the full table: %s\n", check.Fault().c_str());
      __builtin_trap();
    }
    made->full.Take(adapter);
    Clear(adapter);
    return made;
  }();
  return *tables;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ADAPTER* adapter = fuzz::LoadOnce([](ADAPTER*) {});
  const Tables& tables = MadeOnce(adapter);
  RecursiveLockAcquire(&adapter->Lock);
  tables.empty.Restore(adapter);
  RecursiveLockRelease(&adapter->Lock);
  size_t at = 0;
  auto bytes = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  kit::EntryIndexCheck check(adapter);
  // The full table as if filled now, as a fill of its own would leave it;
  // only the ages differ from the copy checked whole, so the chains the
  // input changes afterwards are found against what it was then.
  static FILTER_TABLE_SPACE filled;
  check.SetFill([&] {
    tables.full.Restore(adapter);
    for (FILTER* f = adapter->FilterTable.FilterList; f != nullptr; f = f->Next) f->LastUsed = SecondsClock();
    std::memcpy(&filled, &adapter->FilterTable, sizeof filled);
  });
  // On a full table each operation evicts and dirties a crowded chain, so
  // only a few are read after a fill: an input stays cheap.
  constexpr int kStepsAfterFill = 4;
  for (int after = 0; at < size && after <= kStepsAfterFill; after += check.Filled() ? 1 : 0) {
    if (!check.Step(bytes)) {
      std::fprintf(stderr, "%s\n", check.Fault().c_str());
      __builtin_trap();
    }
  }
  // After a fill, the chains the input changed since; else every key.
  if (!(check.Filled() ? check.CheckSince(filled) : check.CheckAll())) {
    std::fprintf(stderr, "%s\n", check.Fault().c_str());
    __builtin_trap();
  }
  // Every record on exactly one list.
  size_t records = 0;
  for (const FILTER* f = adapter->FilterTable.FilterList; f != nullptr && records <= FILTER_POOL_SIZE; f = f->Next) {
    records++;
  }
  for (const FILTER* f = adapter->FilterTable.FilterFreeList; f != nullptr && records <= FILTER_POOL_SIZE;
       f = f->Next) {
    records++;
  }
  if (records != FILTER_POOL_SIZE) __builtin_trap();
  fuzzkit::Audit();
  return 0;
}
