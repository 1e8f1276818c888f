// The verdict's cost per packet against tables of 1, 64 and 2055 rows, for
// a packet that the first row decides and for one that no row matches (the
// whole table is walked).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter/classify.h"
#include "loaded_plugin.h"
#include "base/debug.h"
#include "proto_mini/adapter.h"

namespace {

// The agent alive.
bench::LoadedPlugin& Plugin() {
  static bench::LoadedPlugin plugin("classify_bench");
  IgnoreHeartBeats = 1;
  return plugin;
}

// Rows for 172.16.n.0/24, TCP port 443; the first for 10.0.0.0/8 port 80.
void SetRows(ULONG rows) {
  MacBlock.NumSubnetFilters = rows;
  for (ULONG i = 0; i < rows; i++) {
    SUBNET_FILTER& row = MacBlock.SubnetFilters[i];
    row = SUBNET_FILTER{};
    row.Length = 64;
    row.Protocol = 6;
    row.Flags = SubnetFlagPort;
    if (i == 0) {
      row.DestIpSubnet = inet_addr("10.0.0.0");
      row.DestIpSubnetMask = inet_addr("255.0.0.0");
      row.Port = htons(80);
    } else {
      row.DestIpSubnet = htonl(0xAC100000u | (i << 8));
      row.DestIpSubnetMask = inet_addr("255.255.255.0");
      row.Port = htons(443);
    }
  }
}

std::vector<UCHAR> IpHeader(const char* destination) {
  std::vector<UCHAR> header = {0x45, 0, 0, 40, 0x12, 0x34, 0, 0, 64, 6, 0, 0, 10, 0, 0, 5, 0, 0, 0, 0};
  ULONG d = inet_addr(destination);
  std::memcpy(header.data() + 16, &d, 4);
  return header;
}

void Verdict(benchmark::State& state, const char* destination) {
  ADAPTER* adapter = Plugin().adapter();
  SetRows(static_cast<ULONG>(state.range(0)));
  const std::vector<UCHAR> header = IpHeader(destination);
  const USHORT sport = htons(40000);
  const USHORT dport = htons(80);
  RecursiveLockAcquire(&adapter->Lock);
  for (auto _ : state) {
    benchmark::DoNotOptimize(FilterCheckPacket(adapter, header.data(), sport, dport));
  }
  RecursiveLockRelease(&adapter->Lock);
  state.SetItemsProcessed(state.iterations());
}

void BM_VerdictFirstRowMatches(benchmark::State& state) { Verdict(state, "10.1.2.3"); }
void BM_VerdictNoRowMatches(benchmark::State& state) { Verdict(state, "192.168.7.7"); }

BENCHMARK(BM_VerdictFirstRowMatches)->Arg(1)->Arg(64)->Arg(2055);
BENCHMARK(BM_VerdictNoRowMatches)->Arg(1)->Arg(64)->Arg(2055);

}  // namespace

BENCHMARK_MAIN();
