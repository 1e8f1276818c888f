// The cost of a connection-table search per redirected packet, by tuple and
// by handle, against 1, 64 and 3072 active records; the record looked for
// is the last of the list, so that the whole table is walked.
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

void Search(benchmark::State& state, ULONG mode) {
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
  for (auto _ : state) {
    benchmark::DoNotOptimize(FilterSearch(adapter, &key));
  }
  FilterClearEntries(adapter);
  RecursiveLockRelease(&adapter->Lock);
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchByTuple(benchmark::State& state) { Search(state, FILTER_MATCH_TUPLE); }
void BM_SearchByHandle(benchmark::State& state) { Search(state, FILTER_MATCH_HANDLE); }

BENCHMARK(BM_SearchByTuple)->Arg(1)->Arg(64)->Arg(FILTER_POOL_SIZE);
BENCHMARK(BM_SearchByHandle)->Arg(1)->Arg(64)->Arg(FILTER_POOL_SIZE);

}  // namespace

BENCHMARK_MAIN();
