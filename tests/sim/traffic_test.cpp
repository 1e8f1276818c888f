// Frames through the hooks: send and receive results, the per-adapter
// captures, frames sent from capture files, and held packets.
#include <pcap/pcap.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <tuple>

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
    header.ts.tv_sec = f.seconds;
    header.ts.tv_usec = f.nanoseconds / 1000;
    header.caplen = header.len = static_cast<bpf_u_int32>(f.data.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, f.data.data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

// libpcap reads pcapng but does not write it: a section header, one
// Ethernet interface stamped in 10^-Exponent seconds (6 without the
// option) and an enhanced packet block each.
void WritePcapng(const std::string& path, const std::vector<Captured>& frames, std::optional<uint8_t> exponent) {
  std::string bytes;
  auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
  auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xFFFFFFFF), u32(0xFFFFFFFF), u32(28);
  if (exponent) {
    u32(1), u32(32), u16(DLT_EN10MB), u16(0), u32(65535), u16(9), u16(1), u32(*exponent), u32(0), u32(32);
  } else {
    u32(1), u32(20), u16(DLT_EN10MB), u16(0), u32(65535), u32(20);
  }
  uint64_t perSecond = 1;
  for (int i = 0; i < exponent.value_or(6); i++) perSecond *= 10;
  for (const Captured& f : frames) {
    const uint32_t padded = static_cast<uint32_t>((f.data.size() + 3) / 4 * 4);
    const uint32_t length = 32 + padded;
    const uint64_t stamp = static_cast<uint64_t>(f.seconds) * perSecond + f.nanoseconds / (1'000'000'000 / perSecond);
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

// One file per adapter holds every frame it saw in order, each a cause
// before what it caused, stamped with the clock in full to the nanosecond.
TEST_F(SimTraffic, CapturesHoldEveryFrameAtTheClockWithItsDirectionAndFate) {
  const frames::Bytes passed = Udp(53, 4);
  const frames::Bytes received = Udp(123, 7);
  const std::string syn =
      R"({"src":"02:00:00:00:00:01","dst":"02:00:00:00:00:fe","ipv4":{"src":"10.0.0.5","dst":"10.2.3.4"},)"
      R"("tcp":{"sport":40000,"dport":80,"flags":"S"}})";
  const SimRun run = Run(Lines({
                             kQuietFlags,
                             kBindEth0,
                             R"({"op":"bind","adapter":"wlan0","mac":"02:00:00:00:00:02"})",
                             R"({"op":"clock","seconds":13350000000})",  // in 32 bits: 1984
                             R"({"op":"load"})",
                             R"({"op":"ioctl","code":"0xDADA2039","in":"01000000","out_len":0})",  // the agent lives
                             R"({"op":"table","filter_port":9000,"control_port":9001,"agent_ip":"172.16.0.1",)"
                             R"("agent_mac":"02:00:00:00:00:aa","rows":[{"subnet":"10.2.0.0/16","proto":"tcp",)"
                             R"("port":80,"flags":["port"]}]})",
                             R"({"op":"advance","seconds":0.25})",
                             R"({"op":"send","adapter":"eth0","frame":)" + syn + "}",
                             R"({"op":"advance","seconds":0.0000001})",
                             SendLine("eth0", passed, R"(,"split":[10])"),
                             R"({"op":"advance","seconds":0.5})",
                             R"({"op":"receive","adapter":"eth0","frame":")" + Hex(received) + "\"}",
                         }),
                         {"--pcap", Path("captures"), "SCENARIO"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<Recorded> records = ReadBack(Path("captures/eth0.pcapng"));
  struct Want {
    uint32_t nanoseconds;
    Direction direction;
    std::string comment;
  };
  const std::vector<Want> want = {
      {250'000'000, Direction::Outbound, "line 9 send #1: tunnelled, held on handle 8192"},
      {250'000'000, Direction::Inbound, "line 9 up"},  // the announcement to the agent
      {250'000'100, Direction::Outbound, "line 11 send #2: passed"},
      {250'000'100, Direction::Outbound, "line 11 wire: the original"},
      {750'000'100, Direction::Inbound, "line 13 receive #1: passed"},
      {750'000'100, Direction::Inbound, "line 13 up: the original"},
  };
  ASSERT_EQ(records.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i].comment);
    EXPECT_EQ(records[i].frame.seconds, 13'350'000'000);
    EXPECT_EQ(records[i].frame.nanoseconds, want[i].nanoseconds);
    EXPECT_EQ(records[i].direction, want[i].direction);
    EXPECT_EQ(records[i].comment, want[i].comment);
    EXPECT_EQ(records[i].interface, 0u);
  }
  EXPECT_EQ(records[2].frame.data, passed);
  EXPECT_EQ(records[3].frame.data, passed);
  EXPECT_EQ(records[4].frame.data, received);
  EXPECT_EQ(records[5].frame.data, received);
  EXPECT_TRUE(ReadBack(Path("captures/wlan0.pcapng")).empty());
}

// Nanoseconds from the epoch fill 64 bits in the year 2554; from the
// first frame past that the file goes on in the clock's own 100 ns, on a
// second description of the interface, up to the clock's limit.
TEST_F(SimTraffic, CapturesPastTheYear2554KeepEveryTick) {
  const std::string send = SendLine("eth0", Udp(53, 1));
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"clock","seconds":18446744073})", send,
                                R"({"op":"advance","seconds":0.7095516})", send,  // the last nanosecond stamp
                                R"({"op":"advance","seconds":0.0000001})", send,
                                R"({"op":"clock","seconds":99999999999})", R"({"op":"advance","seconds":0.9999999})",
                                R"({"op":"receive","adapter":"eth0","frame":")" + Hex(Udp(1, 1)) + "\"}"}),
                         {"--pcap", Path("out"), "SCENARIO"});
  ASSERT_EQ(run.exit, 0) << run.err;
  std::vector<std::tuple<int64_t, uint32_t, uint32_t>> seen;  // seconds, nanoseconds, interface
  for (const Recorded& r : ReadBack(Path("out/eth0.pcapng"))) {
    seen.emplace_back(r.frame.seconds, r.frame.nanoseconds, r.interface);
  }
  const std::vector<std::tuple<int64_t, uint32_t, uint32_t>> want = {
      {18'446'744'073, 0, 0},           {18'446'744'073, 0, 0},  // each send and its original on the wire
      {18'446'744'073, 709'551'600, 0}, {18'446'744'073, 709'551'600, 0},
      {18'446'744'073, 709'551'700, 1}, {18'446'744'073, 709'551'700, 1},
      {99'999'999'999, 999'999'900, 1}, {99'999'999'999, 999'999'900, 1}};  // the receive and its original up
  EXPECT_EQ(seen, want);
}

TEST_F(SimTraffic, PcapSaysWhichFilesItReplaced) {
  const std::string wlan0 = R"({"op":"bind","adapter":"wlan0","mac":"02:00:00:00:00:02"})";
  const SimRun first = Run(Lines({kQuietFlags, kBindEth0}), {"--pcap", Path("out"), "SCENARIO"});
  ASSERT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const SimRun second = Run(Lines({kQuietFlags, kBindEth0, wlan0}), {"--pcap", Path("out"), "SCENARIO"});
  ASSERT_EQ(second.exit, 0) << second.err;
  EXPECT_EQ(second.err, "vyraim-sim: replaced " + Path("out") + "/eth0.pcapng\n");
}

// A capture that cannot be written stops the run at the line that would
// begin it, rather than leaving a file that holds nothing.
TEST_F(SimTraffic, ACaptureThatCannotBeWrittenStopsTheRun) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::filesystem::create_directory(Path("out"));
  std::filesystem::create_symlink("/dev/full", Path("out/eth0.pcapng"));
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"load"})", SendLine("eth0", Udp(53, 1))}),
                         {"--pcap", Path("out"), "SCENARIO"});
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.err, "vyraim-sim: line 2: cannot write " + Path("out") + "/eth0.pcapng: " + std::strerror(ENOSPC) + "\n");
  EXPECT_TRUE(run.Of("send").empty());
}

TEST_F(SimTraffic, SendPcapKeepsTheSpacingOfTheCapture) {
  struct Case {
    const char* why;
    std::string name;
    std::optional<uint8_t> exponent;  // pcapng's if_tsresol; none for pcap
    std::vector<Captured> input;
    std::vector<std::pair<int64_t, uint32_t>> sent;  // the clock starts at 10 s
  };
  const Case cases[] = {
      {"pcap, microseconds", "in.pcap", {}, {{100, 0, Udp(53, 1)}, {100, 500'000'000, Udp(53, 2)}, {102, 250'000'000, Udp(53, 3)}},
       {{10, 0}, {10, 500'000'000}, {12, 250'000'000}}},
      {"pcapng, microseconds", "in.pcapng", std::nullopt,
       {{100, 0, Udp(53, 1)}, {100, 500'000'000, Udp(53, 2)}, {102, 250'000'000, Udp(53, 3)}},
       {{10, 0}, {10, 500'000'000}, {12, 250'000'000}}},
      // Nanoseconds from the epoch past int64's range; the spacing is kept to
      // the clock's 100 ns, rounded down.
      {"pcapng, nanoseconds, years ahead", "ns.pcapng", 9,
       {{13'350'000'000, 100, Udp(53, 1)}, {13'350'000'000, 500'000'200, Udp(53, 2)},
        {13'350'000'002, 250'000'350, Udp(53, 3)}},
       {{10, 0}, {10, 500'000'100}, {12, 250'000'200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.name == "in.pcap") {
      WritePcap(Path(c.name), c.input);
    } else {
      WritePcapng(Path(c.name), c.input, c.exponent);
    }
    // The file is named relative to the scenario.
    const SimRun run = Run(Lines({
                               kQuietFlags,
                               kBindEth0,
                               R"({"op":"clock","seconds":10})",
                               R"({"op":"load"})",
                               R"({"op":"send_pcap","adapter":"eth0","file":")" + c.name + "\"}",
                           }),
                           {"--pcap", Path("out"), "SCENARIO"});
    ASSERT_EQ(run.exit, 0) << run.err;
    std::vector<Captured> want;
    for (size_t i = 0; i < c.sent.size(); i++) want.push_back({c.sent[i].first, c.sent[i].second, c.input[i].data});
    EXPECT_EQ(Of(ReadBack(Path("out/eth0.pcapng")), "send"), want);
  }
}

// A clock set years ahead is a change of the date: the adapters' relative
// timers keep their wait and do not fire once per second on the way.
TEST_F(SimTraffic, TimeFarAheadCannotHangTheRun) {
  timeout_ = std::chrono::seconds(30);
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"load"})", R"({"op":"stats"})",
                                R"({"op":"clock","seconds":9e10})", R"({"op":"stats"})",
                                R"({"op":"advance","seconds":100000})", R"({"op":"stats"})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> stats = run.Of("stats");
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[1]["t"], 9e10);
  EXPECT_EQ(stats[1]["timers_armed"], stats[0]["timers_armed"]);
  EXPECT_EQ(stats[2]["timers_armed"], stats[0]["timers_armed"]);
}

TEST_F(SimTraffic, ACaptureGapPastTheAdvanceLimitIsRefused) {
  const std::vector<Captured> input = {
      {0, 0, Udp(53, 1)}, {500'000, 0, Udp(53, 2)}, {2'000'000, 0, Udp(53, 3)}};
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
