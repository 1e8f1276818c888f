// The verdict's cost per packet against tables of 1, 64 and 2055 rows, for
// a packet that the first row decides, one that the last row decides and
// one that no row matches. Every row has excluded addresses and every
// sixteenth is an excluded range, so the exclusions and the second pass
// over the ranges are paid for too. The walk that the index stands for,
// and the building of the index, are timed beside them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter/classify.h"
#include "filter/verdict_index.h"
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

enum class Decider { First, Last };

// Rows for 172.16.n.0/24, TCP port 443, each passing ten of its addresses;
// every sixteenth an excluded range 10.200.n.0 to 10.200.n.255 for UDP.
// The deciding row, first or last, tunnels TCP port 80 to 10.0.0.0/8 but
// passes ten addresses there; an excluded range over all of 10.0.0.0/8 for
// UDP port 53 holds the destination without deciding for it.
void SetRows(ULONG rows, Decider decider) {
  RecursiveLockAcquire(&GlobalLock);
  MacBlock.NumSubnetFilters = rows;
  const ULONG deciding = decider == Decider::First ? 0 : rows - 1;
  for (ULONG i = 0; i < rows; i++) {
    SUBNET_FILTER& row = MacBlock.SubnetFilters[i];
    row = SUBNET_FILTER{};
    row.Length = 64;
    row.Protocol = 6;
    row.Flags = SubnetFlagPort | SubnetFlagExcludePassthru;
    row.NumExcluded = MAX_EXCLUDED_ADDRESSES;
    if (i == deciding) {
      row.DestIpSubnet = inet_addr("10.0.0.0");
      row.DestIpSubnetMask = inet_addr("255.0.0.0");
      row.Port = htons(80);
      for (ULONG e = 0; e < MAX_EXCLUDED_ADDRESSES; e++) row.ExcludedIpAddr[e] = htonl(0x0A090000u + e);
    } else if (i == 1) {
      row.Flags = SubnetFlagExcludedRange | SubnetFlagPort;
      row.Protocol = 17;
      row.Port = htons(53);
      row.DestIpSubnet = 0x0A000000u;
      row.DestIpSubnetMask = 0x0AFFFFFFu;
    } else if (i % 16 == 15) {
      row.Flags = SubnetFlagExcludedRange | SubnetFlagProtocol;
      row.Protocol = 17;
      row.DestIpSubnet = 0x0AC80000u | (i << 8);
      row.DestIpSubnetMask = row.DestIpSubnet | 0xFF;
    } else {
      row.DestIpSubnet = htonl(0xAC100000u | (i << 8));
      row.DestIpSubnetMask = inet_addr("255.255.255.0");
      row.Port = htons(443);
      for (ULONG e = 0; e < MAX_EXCLUDED_ADDRESSES; e++) row.ExcludedIpAddr[e] = htonl(0xAC100000u | (i << 8) | e);
    }
  }
  VerdictIndexBuild();  // as storing a table does
  RecursiveLockRelease(&GlobalLock);
}

std::vector<UCHAR> IpHeader(const char* destination) {
  std::vector<UCHAR> header = {0x45, 0, 0, 40, 0x12, 0x34, 0, 0, 64, 6, 0, 0, 10, 0, 0, 5, 0, 0, 0, 0};
  ULONG d = inet_addr(destination);
  std::memcpy(header.data() + 16, &d, 4);
  return header;
}

// Walked: the index set aside for the run, as without memory for it.
void Verdict(benchmark::State& state, Decider decider, const char* destination, bool walked = false) {
  ADAPTER* adapter = Plugin().adapter();
  SetRows(static_cast<ULONG>(state.range(0)), decider);
  VERDICT_INDEX* index = VerdictIndex;
  if (walked) VerdictIndex = nullptr;
  const std::vector<UCHAR> header = IpHeader(destination);
  const USHORT sport = htons(40000);
  const USHORT dport = htons(80);
  const ULONG expected = std::strcmp(destination, "10.1.2.3") == 0 ? FilterActionProcess : FilterActionPassthru;
  RecursiveLockAcquire(&adapter->Lock);
  if (FilterCheckPacket(adapter, header.data(), sport, dport) != expected) state.SkipWithError("wrong verdict");
  for (auto _ : state) {
    benchmark::DoNotOptimize(FilterCheckPacket(adapter, header.data(), sport, dport));
  }
  RecursiveLockRelease(&adapter->Lock);
  VerdictIndex = index;
  state.SetItemsProcessed(state.iterations());
}

void BM_VerdictFirstRowMatches(benchmark::State& state) { Verdict(state, Decider::First, "10.1.2.3"); }
void BM_VerdictLastRowMatches(benchmark::State& state) { Verdict(state, Decider::Last, "10.1.2.3"); }
void BM_VerdictNoRowMatches(benchmark::State& state) { Verdict(state, Decider::First, "192.168.7.7"); }
void BM_WalkLastRowMatches(benchmark::State& state) { Verdict(state, Decider::Last, "10.1.2.3", true); }
void BM_WalkNoRowMatches(benchmark::State& state) { Verdict(state, Decider::First, "192.168.7.7", true); }

// The cost of storing a table that the packets no longer pay.
void BM_VerdictIndexBuild(benchmark::State& state) {
  Plugin();
  SetRows(static_cast<ULONG>(state.range(0)), Decider::Last);
  for (auto _ : state) {
    RecursiveLockAcquire(&GlobalLock);
    VerdictIndexBuild();
    RecursiveLockRelease(&GlobalLock);
  }
  state.counters["index_bytes"] = VerdictIndex != nullptr ? VerdictIndex->Bytes : 0;
}

BENCHMARK(BM_VerdictFirstRowMatches)->Arg(1)->Arg(64)->Arg(2055);
BENCHMARK(BM_VerdictLastRowMatches)->Arg(1)->Arg(64)->Arg(2055);
BENCHMARK(BM_VerdictNoRowMatches)->Arg(1)->Arg(64)->Arg(2055);
BENCHMARK(BM_WalkLastRowMatches)->Arg(2055);
BENCHMARK(BM_WalkNoRowMatches)->Arg(2055);
BENCHMARK(BM_VerdictIndexBuild)->Arg(2055);

}  // namespace

BENCHMARK_MAIN();
