// The connection table's index against the list walk: each input is a
// sequence of table operations (see entry_index_check.h), run on an empty
// table; any search through the index that finds another record than the
// walk, or a list that ends up not whole, stops the fuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "entry_index_check.h"
#include "loaded_plugin.h"
#include "host/sim.h"
#include "kernel/control.h"
#include "proto_mini/adapter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ADAPTER* adapter = fuzz::LoadOnce([](ADAPTER*) {});
  RecursiveLockAcquire(&adapter->Lock);
  FilterClearEntries(adapter);
  NextHandle = FILTER_FIRST_HANDLE;
  RecursiveLockRelease(&adapter->Lock);
  size_t at = 0;
  auto bytes = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  kit::EntryIndexCheck check(adapter);
  while (at < size) {
    if (!check.Step(bytes)) {
      std::fprintf(stderr, "%s\n", check.Fault().c_str());
      __builtin_trap();
    }
  }
  if (!check.CheckAll()) {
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
