// The cost of a connection-table search per redirected packet, by tuple and
// by handle, against 1, 64 and 3072 active records: for the last record of
// the list (the most a walk of the list would read) and for a key no record
// has (a new connection's first packet, a stray segment).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection/entry_table.h"
#include "loaded_plugin.h"
#include "proto_mini/adapter.h"

namespace {

// Debug output and announcements off (no agent address).
bench::LoadedPlugin& Plugin() {
  static bench::LoadedPlugin plugin("entry_bench");
  return plugin;
}

// Count TCP connections from 10.0.0.5 to 172.16.x.y:443, answered; the last
// record of the list.
FILTER* Fill(ADAPTER* adapter, ULONG count) {
  FilterClearEntries(adapter);
  for (ULONG i = 0; i < count; i++) {
    FILTER t{};
    t.Protocol = 6;
    t.EntryProtocol = 6;
    t.SrcIpAddr = inet_addr("10.0.0.5");
    t.SrcPort = htons(static_cast<USHORT>(20000 + i));
    t.DstIpAddr = htonl(0xAC100000u | i);
    t.DstPort = htons(443);
    FILTER* entry = FilterAddEntry(adapter, &t);
    if (entry != NULL) entry->Flags &= ~FILTER_PENDING;
  }
  FILTER* last = adapter->FilterTable.FilterList;
  while (last != NULL && last->Next != NULL) last = last->Next;
  return last;
}

void Search(benchmark::State& state, ULONG mode, bool found) {
  ADAPTER* adapter = Plugin().adapter();
  RecursiveLockAcquire(&adapter->Lock);
  const FILTER* last = Fill(adapter, static_cast<ULONG>(state.range(0)));
  FILTER key{};
  key.Flags = mode;
  key.Protocol = last->Protocol;
  key.Handle = last->Handle;
  key.SrcIpAddr = last->SrcIpAddr;
  key.SrcPort = last->SrcPort;
  key.DstIpAddr = last->DstIpAddr;
  key.DstPort = last->DstPort;
  if (!found) {
    // Next to the records' keys, but nobody's.
    key.Handle = htons(NextHandle);
    key.SrcPort = htons(19999);
  }
  if ((FilterSearch(adapter, &key) != NULL) != found) {
    state.SkipWithError("the key does not find what it should");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(FilterSearch(adapter, &key));
  }
  FilterClearEntries(adapter);
  RecursiveLockRelease(&adapter->Lock);
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchByTuple(benchmark::State& state) { Search(state, FILTER_MATCH_TUPLE, true); }
void BM_SearchByHandle(benchmark::State& state) { Search(state, FILTER_MATCH_HANDLE, true); }
void BM_SearchByTupleNotFound(benchmark::State& state) { Search(state, FILTER_MATCH_TUPLE, false); }
void BM_SearchByHandleNotFound(benchmark::State& state) { Search(state, FILTER_MATCH_HANDLE, false); }

BENCHMARK(BM_SearchByTuple)->Arg(1)->Arg(64)->Arg(FILTER_POOL_SIZE);
BENCHMARK(BM_SearchByHandle)->Arg(1)->Arg(64)->Arg(FILTER_POOL_SIZE);
BENCHMARK(BM_SearchByTupleNotFound)->Arg(1)->Arg(64)->Arg(FILTER_POOL_SIZE);
BENCHMARK(BM_SearchByHandleNotFound)->Arg(1)->Arg(64)->Arg(FILTER_POOL_SIZE);

}  // namespace

BENCHMARK_MAIN();
