// The tunnelled path's cost for one full-sized TCP segment of an answered
// connection, from the send hook to its indication towards the proxy (copy,
// turn-around, search, rewrite, both checksums, hand-over and its return),
// and the same frame through the send hook with an empty table, beside the
// floor that any copy must pay: a plain memcpy of the same bytes and their
// Internet checksum. Both paths include the host's side of a frame, as a
// real host has it: it lends a packet the stack prepared, and frames are
// observed in place with its copying record off.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/mac_block.h"
#include "loaded_plugin.h"
#include "frames/build.h"
#include "vyraim/control.h"
#include "proto_mini/adapter.h"

namespace {

constexpr size_t kSegmentData = 1460;

void Connect();

// TCP to 10.1.0.0/16 tunnelled, the agent alive, and the connection of the
// segments answered.
class TunnelPlugin : public bench::LoadedPlugin {
 public:
  TunnelPlugin() : LoadedPlugin("copy_bench") {
    IgnoreHeartBeats = 1;
    MacBlock.FilterPort = htons(9000);
    MacBlock.ControlPort = htons(9001);
    MacBlock.AgentIpAddr = inet_addr("172.16.0.1");
    SUBNET_FILTER& row = MacBlock.SubnetFilters[0];
    row = SUBNET_FILTER{};
    row.Length = 64;
    row.DestIpSubnet = inet_addr("10.1.0.0");
    row.DestIpSubnetMask = inet_addr("255.255.0.0");
    row.Protocol = 6;
    row.Flags = SubnetFlagProtocol;
    MacBlock.NumSubnetFilters = 1;
    Connect();
  }
  ~TunnelPlugin() { MacBlock.NumSubnetFilters = 0; }
};

TunnelPlugin& Plugin() {
  static TunnelPlugin plugin;
  return plugin;
}

frames::FrameFields FromApplication(uint8_t flags) {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.eth.dst = {0x02, 0, 0, 0, 0, 0x09};
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = {10, 1, 2, 3};
  fields.transport = frames::TcpFields{40000, 80, 0, 0, flags, 0xFFFF, 0, {}, {}};
  return fields;
}

// The connection the segments belong to: the application's SYN is held on
// the first record (handle 8192), and the agent's answer (with the key not
// yet set, all zeros) releases it.
void Connect() {
  hostsim::Send("eth0", frames::Build(FromApplication(0x02)));
  CONTROL_MESSAGE message = {};
  message.Type = CONTROL_PORT_MATCHED;
  message.Protocol = 6;
  message.Handle = 8192;
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.eth.dst = {0x02, 0, 0, 0, 0, 0xaa};
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = {172, 16, 0, 1};
  fields.transport = frames::UdpFields{9001, 9001, {}, {}};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&message);
  fields.payload.assign(bytes, bytes + sizeof(message));
  hostsim::Send("eth0", frames::Build(fields));
  hostsim::ClearEvents();
}

// 10.0.0.5:40000 > 10.1.2.3:80, an ACK with 1460 bytes of data: 1514 in all.
std::vector<uint8_t> Segment() {
  frames::FrameFields fields = FromApplication(0x10);
  fields.payload.resize(kSegmentData);
  for (size_t i = 0; i < kSegmentData; i++) fields.payload[i] = static_cast<uint8_t>(i * 7);
  return frames::Build(fields);
}

// Sends the frame once an iteration; returns how many events of Kind the
// host saw. The frame is prepared once, as a stack holds the packets it
// sends: the host lends the same packet again after each completion rather
// than building one from bytes. Events are counted through the observer
// that sees each frame in place, with the host's copying record off, as
// the live bridge runs it.
size_t SendEach(benchmark::State& state, const std::vector<uint8_t>& frame, hostsim::EventKind kind) {
  size_t seen = 0;
  hostsim::SetRecording(false);
  hostsim::SetViewObserver([kind, &seen](const hostsim::EventView& e) { seen += e.kind == kind; });
  hostsim::Outgoing* outgoing = hostsim::Prepare("eth0", frame);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hostsim::Send(outgoing).status);
  }
  hostsim::Discard(outgoing);
  hostsim::SetViewObserver({});
  hostsim::SetRecording(true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  return seen;
}

void BM_TunnelledSegmentFromTheSendHook(benchmark::State& state) {
  Plugin();
  const std::vector<uint8_t> frame = Segment();
  const LONG copiesBefore = CopiedPacketCount;
  const size_t up = SendEach(state, frame, hostsim::EventKind::Up);
  // 1 each when every segment took the tunnelled path up to the proxy.
  state.counters["copies_per_segment"] =
      static_cast<double>(CopiedPacketCount - copiesBefore) / static_cast<double>(state.iterations());
  state.counters["indicated_per_segment"] = static_cast<double>(up) / static_cast<double>(state.iterations());
}

// The same frame with no table: the send hook lets it pass at once, so this
// is the cost of the hook and of the host around it.
void BM_SendWithAnEmptyTable(benchmark::State& state) {
  Plugin();
  const std::vector<uint8_t> frame = Segment();
  const ULONG rows = MacBlock.NumSubnetFilters;
  MacBlock.NumSubnetFilters = 0;
  const size_t passed = SendEach(state, frame, hostsim::EventKind::Passed);
  MacBlock.NumSubnetFilters = rows;
  // 1 when every frame was passed on to the wire.
  state.counters["sent_per_frame"] = static_cast<double>(passed) / static_cast<double>(state.iterations());
}

void BM_MemcpyAndChecksumOfTheSameBytes(benchmark::State& state) {
  const std::vector<uint8_t> frame = Segment();
  std::vector<uint8_t> slice(COALESCE_SLICE_SIZE);
  for (auto _ : state) {
    std::memcpy(slice.data(), frame.data(), frame.size());
    // The IPv4 packet's bytes, as a rewrite that recomputes the TCP
    // checksum reads them.
    uint8_t* ip = slice.data() + 14;
    benchmark::DoNotOptimize(ComputeChecksum(ip + 20, ip + 20 + 16, nullptr, static_cast<ULONG>(frame.size() - 34)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

BENCHMARK(BM_TunnelledSegmentFromTheSendHook);
BENCHMARK(BM_SendWithAnEmptyTable);
BENCHMARK(BM_MemcpyAndChecksumOfTheSameBytes);

}  // namespace

BENCHMARK_MAIN();
