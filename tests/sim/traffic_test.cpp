// Frames through the hooks: send and receive results, the per-adapter
// captures, frames sent from capture files, and held packets.
#include <pcap/pcap.h>

#include <cstring>

#include "captures.h"
#include "frames/build.h"
#include "sim_run.h"

namespace sim_test {
namespace {

using SimTraffic = SimTest;

void WritePcap(const std::string& path, const std::vector<Captured>& frames) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  ASSERT_NE(dumper, nullptr) << pcap_geterr(dead);
  for (const Captured& f : frames) {
    pcap_pkthdr header{};
    header.ts.tv_sec = f.microseconds / 1'000'000;
    header.ts.tv_usec = f.microseconds % 1'000'000;
    header.caplen = header.len = static_cast<bpf_u_int32>(f.data.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, f.data.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

// libpcap reads pcapng but does not write it: a section header, one
// Ethernet interface (microsecond stamps) and an enhanced packet block each.
void WritePcapng(const std::string& path, const std::vector<Captured>& frames) {
  std::string bytes;
  auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xFFFFFFFF), u32(0xFFFFFFFF), u32(28);
  u32(1), u32(20), u16(DLT_EN10MB), u16(0), u32(65535), u32(20);
  for (const Captured& f : frames) {
    const uint32_t padded = static_cast<uint32_t>((f.data.size() + 3) / 4 * 4);
    const uint32_t length = 32 + padded;
    const uint64_t stamp = static_cast<uint64_t>(f.microseconds);
    u32(6), u32(length), u32(0), u32(static_cast<uint32_t>(stamp >> 32)), u32(static_cast<uint32_t>(stamp));
    u32(static_cast<uint32_t>(f.data.size())), u32(static_cast<uint32_t>(f.data.size()));
    bytes.append(f.data.begin(), f.data.end());
    bytes.append(padded - f.data.size(), '\0');
    u32(length);
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

frames::Bytes Udp(uint16_t port, size_t payload) {
  frames::FrameFields fields;
  fields.eth = {{0x02, 0, 0, 0, 0, 0x99}, {0x02, 0, 0, 0, 0, 0x01}, {}};
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = {10, 0, 0, 1};
  fields.transport = frames::UdpFields{40000, port, {}, {}};
  fields.payload.assign(payload, 0x61);
  return frames::Build(fields);
}

std::string SendLine(const std::string& adapter, const frames::Bytes& frame, const std::string& extra = "") {
  return R"({"op":"send","adapter":")" + adapter + R"(","frame":")" + Hex(frame) + "\"" + extra + "}";
}

TEST_F(SimTraffic, SentFramesPassAndAreCountedPerAdapter) {
  const SimRun run = Run(Lines({
      kQuietFlags,
      kBindEth0,
      R"({"op":"bind","adapter":"wlan0","mac":"02:00:00:00:00:02"})",
      SendLine("eth0", Udp(53, 4)),  // before load: the host alone passes it
      R"({"op":"load"})",
      SendLine("eth0", Udp(53, 5), R"(,"split":[10,0,3])"),
      SendLine("wlan0", Udp(53, 6)),
      R"({"op":"receive","adapter":"eth0","frame":")" + Hex(Udp(1234, 1)) + "\"}",
  }));
  ASSERT_EQ(run.exit, 0) << run.err;
  std::vector<std::tuple<std::string, std::string, int, std::string>> seen;
  for (const Json& e : run.events) {
    if (e["ev"] == "send" || e["ev"] == "receive") seen.emplace_back(e["ev"], e["adapter"], e["n"], e["result"]);
  }
  const std::vector<std::tuple<std::string, std::string, int, std::string>> want = {
      {"send", "eth0", 1, "pass"}, {"send", "eth0", 2, "pass"}, {"send", "wlan0", 1, "pass"},
      {"receive", "eth0", 1, "pass"}};
  EXPECT_EQ(seen, want);
}

// A split of many pieces, most past the frame's end: chained one step per
// piece, it runs in a moment where walking the chain for each took minutes.
TEST_F(SimTraffic, AManyPieceSplitRunsInLinearTime) {
  std::string split = R"(,"split":[)";
  for (int i = 0; i < 300000; i++) split.append(i ? ",1" : "1");
  split.append("]");
  timeout_ = std::chrono::seconds(30);
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"load"})", SendLine("eth0", Udp(53, 5), split),
                                R"({"op":"unload"})", R"({"op":"stats"})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  ASSERT_EQ(run.Of("send").size(), 1u);
  EXPECT_EQ(run.Of("send")[0]["result"], "pass");
  const Json stats = run.Of("stats").at(0);
  EXPECT_EQ(stats["buffers_alive"], 0);
  EXPECT_EQ(stats["packets_alive"], 0);
}

TEST_F(SimTraffic, CapturesHoldEachFrameAtTheScenarioClock) {
  const frames::Bytes first = Udp(53, 4);
  const frames::Bytes second = Udp(123, 7);
  const SimRun run = Run(Lines({
                             kQuietFlags,
                             kBindEth0,
                             R"({"op":"bind","adapter":"wlan0","mac":"02:00:00:00:00:02"})",
                             R"({"op":"clock","seconds":1000})",
                             R"({"op":"load"})",
                             SendLine("eth0", first),
                             R"({"op":"advance","seconds":0.5})",
                             SendLine("eth0", second, R"(,"split":[10])"),
                         }),
                         {"--pcap", Path("captures"), "SCENARIO"});
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Captured> want = {{1'000'000'000, first}, {1'000'500'000, second}};
  EXPECT_EQ(ReadBack(Path("captures/eth0-sent.pcap")), want);
  // Both passed, so the originals went out as they were.
  EXPECT_EQ(ReadBack(Path("captures/eth0-wire.pcap")), want);
  EXPECT_TRUE(ReadBack(Path("captures/eth0-up.pcap")).empty());
  EXPECT_TRUE(ReadBack(Path("captures/wlan0-sent.pcap")).empty());
}

TEST_F(SimTraffic, SendPcapKeepsTheSpacingOfTheCapture) {
  const std::vector<Captured> input = {
      {100'000'000, Udp(53, 1)}, {100'500'000, Udp(53, 2)}, {102'250'000, Udp(53, 3)}};
  for (const bool pcapng : {false, true}) {
    SCOPED_TRACE(pcapng ? "pcapng" : "pcap");
    const std::string name = pcapng ? "in.pcapng" : "in.pcap";
    if (pcapng) {
      WritePcapng(Path(name), input);
    } else {
      WritePcap(Path(name), input);
    }
    // The file is named relative to the scenario.
    const SimRun run = Run(Lines({
                               kQuietFlags,
                               kBindEth0,
                               R"({"op":"clock","seconds":10})",
                               R"({"op":"load"})",
                               R"({"op":"send_pcap","adapter":"eth0","file":")" + name + "\"}",
                           }),
                           {"--pcap", Path("out"), "SCENARIO"});
    ASSERT_EQ(run.exit, 0) << run.err;
    std::vector<double> times;
    for (const Json& e : run.Of("send")) times.push_back(e["t"]);
    EXPECT_EQ(times, (std::vector<double>{10.0, 10.5, 12.25}));
    const std::vector<Captured> want = {
        {10'000'000, input[0].data}, {10'500'000, input[1].data}, {12'250'000, input[2].data}};
    EXPECT_EQ(ReadBack(Path("out/eth0-sent.pcap")), want);
  }
}

// A clock set years ahead is a change of the date: the adapters' relative
// timers keep their wait and do not fire once per second on the way.
TEST_F(SimTraffic, TimeFarAheadCannotHangTheRun) {
  timeout_ = std::chrono::seconds(30);
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"load"})", R"({"op":"stats"})",
                                R"({"op":"clock","seconds":9e10})", R"({"op":"stats"})",
                                R"({"op":"advance","seconds":1000000})", R"({"op":"stats"})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> stats = run.Of("stats");
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[1]["t"], 9e10);
  EXPECT_EQ(stats[1]["timers_armed"], stats[0]["timers_armed"]);
  EXPECT_EQ(stats[2]["timers_armed"], stats[0]["timers_armed"]);
}

TEST_F(SimTraffic, ACaptureGapPastTheAdvanceLimitIsRefused) {
  const std::vector<Captured> input = {
      {0, Udp(53, 1)}, {500'000'000'000, Udp(53, 2)}, {2'000'000'000'000, Udp(53, 3)}};
  WritePcap(Path("gap.pcap"), input);
  timeout_ = std::chrono::seconds(30);
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"load"})",
                                R"({"op":"send_pcap","adapter":"eth0","file":"gap.pcap"})"}));
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.err,
            "vyraim-sim: line 4: frame 3 of gap.pcap comes more than 1000000 seconds after the frames before it "
            "(the timers fire all the way)\n");
  EXPECT_TRUE(run.Of("send").empty());
}

TEST_F(SimTraffic, HeldPacketsStayWithTheHostUntilComplete) {
  const SimRun run = Run(Lines({
      kQuietFlags,
      kBindEth0,
      R"({"op":"load"})",
      R"({"op":"hold","on":true})",
      SendLine("eth0", Udp(53, 1)),
      SendLine("eth0", Udp(53, 2)),
      R"({"op":"stats"})",
      R"({"op":"complete"})",
      R"({"op":"stats"})",
      R"({"op":"unload"})",  // nothing held: the wait ends
  }));
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.Of("unload").size(), 1u);
  const std::vector<Json> stats = run.Of("stats");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0]["held"], 2);
  EXPECT_GT(stats[0]["packets_alive"], 0);
  EXPECT_EQ(run.Of("complete").at(0)["n"], 2);
  EXPECT_EQ(stats[1]["held"], 0);
  EXPECT_EQ(stats[1]["packets_alive"], 0);
  EXPECT_EQ(stats[1]["buffers_alive"], 0);
}

}  // namespace
}  // namespace sim_test
