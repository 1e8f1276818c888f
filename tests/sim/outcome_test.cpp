// What became of a sent frame: the rules over what the host saw during the
// send, row by row, and the send events of a real run.
#include "control.h"
#include "frames/build.h"
#include "outcome.h"
#include "sim_run.h"

namespace sim_test {
namespace {

constexpr uint16_t kControlPort = 9001;

frames::Bytes Tcp(frames::Ipv4 src, uint16_t sport, frames::Ipv4 dst, uint16_t dport, uint8_t flags) {
  frames::FrameFields fields;
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = src;
  fields.ipv4->dst = dst;
  fields.transport = frames::TcpFields{sport, dport, 1000, 2000, flags, 65535, 0, {}, {}};
  return frames::Build(fields);
}

frames::Bytes Message(uint16_t sport, uint16_t dport, uint16_t type, uint16_t handle, frames::Ipv4 b = {}) {
  sim::ControlFields m;
  m.type = type;
  m.handle = handle;
  m.b = b;
  frames::FrameFields fields;
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {172, 16, 0, 1};
  fields.ipv4->dst = {10, 0, 0, 5};
  fields.transport = frames::UdpFields{sport, dport, {}, {}};
  fields.payload = sim::EncodeControlMessage(m);
  return frames::Build(fields);
}

const frames::Ipv4 kApp = {10, 0, 0, 5};
const frames::Ipv4 kServer = {10, 2, 3, 4};
const frames::Ipv4 kAgent = {172, 16, 0, 1};

TEST(SendOutcome, TheRulesOverWhatTheHostSaw) {
  const frames::Bytes syn = Tcp(kApp, 40000, kServer, 80, 0x02);
  const frames::Bytes ack = Tcp(kApp, 40000, kServer, 80, 0x10);
  const frames::Bytes copyUp = Tcp(kAgent, 8192, kApp, 9000, 0x10);
  const frames::Bytes reset = Tcp(kServer, 80, kApp, 40000, 0x14);
  const frames::Bytes announce = Message(kControlPort, kControlPort, 0, 8192);
  const frames::Bytes removed = Message(kControlPort, kControlPort, 1, 8191);
  const frames::Bytes fromAgent = Message(kControlPort, kControlPort, 2, 8192);
  const frames::Bytes proxyRst = Tcp(kApp, 9000, kAgent, 8192, 0x14);
  const frames::Bytes proxyRstUp = Tcp(kServer, 80, kApp, 40000, 0x14);
  frames::FrameFields request;
  request.arp = frames::ArpFields{1, {}, kApp, {}, {10, 1, 2, 3}};
  const frames::Bytes arp = frames::Build(request);
  const frames::Bytes probe = Message(kControlPort, kControlPort, 7, 0, {10, 1, 2, 3});
  struct Case {
    const char* why;
    frames::Bytes sent;
    bool consumed;
    std::vector<frames::Bytes> up;
    long kept;
    sim::SendOutcome::Kind kind;
    sim::SendOutcome::Then then;
    std::optional<uint16_t> handle;
    frames::Bytes frame;
    std::optional<frames::Ipv4> probe = {};
  };
  const Case cases[] = {
      {"the hook let it go: passed, whatever went up", syn, false, {announce}, 0, sim::SendOutcome::Passed,
       sim::SendOutcome::None, {}, {}},
      {"consumed and nothing of it seen again: rejected", syn, true, {}, 0, sim::SendOutcome::Rejected,
       sim::SendOutcome::None, {}, {}},
      {"a datagram from ControlPort is the agent's message, whatever followed", fromAgent, true, {copyUp}, -1,
       sim::SendOutcome::Tunnelled, sim::SendOutcome::Control, {}, {}},
      {"the copy went up", ack, true, {copyUp}, 0, sim::SendOutcome::Tunnelled, sim::SendOutcome::Up, {}, copyUp},
      {"the copy went up after a message about another record", ack, true, {removed, copyUp}, 0,
       sim::SendOutcome::Tunnelled, sim::SendOutcome::Up, {}, copyUp},
      {"held: kept by the plug-in, the handle from the announcement", syn, true, {removed, announce}, 1,
       sim::SendOutcome::Tunnelled, sim::SendOutcome::Held, 8192, {}},
      {"held without an announcement has no handle", ack, true, {}, 1, sim::SendOutcome::Tunnelled,
       sim::SendOutcome::Held, {}, {}},
      {"announced but nothing kept: dropped after all", syn, true, {announce}, 0, sim::SendOutcome::Rejected,
       sim::SendOutcome::None, {}, {}},
      {"a reset came back from the segment's far end in its place", ack, true, {reset}, 0,
       sim::SendOutcome::Tunnelled, sim::SendOutcome::Reset, {}, reset},
      {"the proxy's own reset rewritten and handed up is its copy", proxyRst, true, {proxyRstUp}, 0,
       sim::SendOutcome::Tunnelled, sim::SendOutcome::Up, {}, proxyRstUp},
      {"an ARP request held while its probe goes to the agent", arp, true, {probe}, 1, sim::SendOutcome::Tunnelled,
       sim::SendOutcome::Held, {}, {}, frames::Ipv4{10, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    sim::SendWatch watch;
    watch.up = c.up;
    watch.kept = c.kept;
    const sim::SendOutcome outcome = sim::JudgeSend(c.sent, c.consumed, watch, kControlPort);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.then, c.then);
    EXPECT_EQ(outcome.handle, c.handle);
    EXPECT_EQ(outcome.frame, c.frame);
    EXPECT_EQ(outcome.probe, c.probe);
  }
}

TEST(SendOutcome, TheDecidingRowIsReadFromTheClassifiersTrace) {
  struct Case {
    const char* why;
    std::string text;
    std::optional<int> row;
  };
  const Case cases[] = {
      {"a row's rule", "[0] FilterCheckProtocolPortAction:171 => 1\n", 0},
      {"before any row", "[-1] FilterCheckPacket:241 => 3\n", -1},
      {"another trace with a row index", "[0] Checking subnet 0x0a000000/0x000000ff for 0x0403020a\n", {}},
      {"something after the verdict", "[2] FilterCheckPacket:180 => 0 later\n", {}},
      {"something before the row", "x [2] FilterCheckPacket:180 => 0\n", {}},
  };
  for (const Case& c : cases) {
    const std::optional<sim::Decided> decided = sim::ParseDecided(c.text);
    EXPECT_EQ(decided ? std::optional<int>(decided->row) : std::nullopt, c.row) << c.why;
  }
  const sim::Decided d = *sim::ParseDecided("[4] FilterCheckIpExclusion:140 => 3\n");
  EXPECT_EQ(d.routine, "FilterCheckIpExclusion");
  EXPECT_EQ(d.line, 140);
  EXPECT_EQ(d.verdict, 3);
}

using SimOutcome = SimTest;

TEST_F(SimOutcome, SendEventsSayWhatBecameOfEachFrame) {
  const std::string table =
      R"({"op":"table","filter_port":9000,"control_port":9001,"agent_ip":"172.16.0.1","agent_mac":"02:00:00:00:00:aa",)"
      R"("rows":[{"subnet":"10.0.0.0/8","proto":"tcp","port":80,"flags":["port"]}]})";
  auto syn = [](int port) {
    return R"({"op":"send","adapter":"eth0","frame":{"ipv4":{"src":"10.0.0.5","dst":"10.2.3.4"},"tcp":{"sport":40000,"dport":)" +
           std::to_string(port) + R"(,"flags":"S"}}})";
  };
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    std::string outcome;
    bool decided;
  };
  const std::string classifyTrace = R"({"op":"ioctl","code":"0xDADA2021","in":"04000100","out_len":0})";
  const std::string alive = R"({"op":"ioctl","code":"0xDADA2039","in":"01000000","out_len":0})";
  const Case cases[] = {
      {"no table: the hook passes everything", {syn(80)}, "passed", false},
      {"rejected inside the subnet", {alive, table, syn(443)}, "rejected", false},
      {"with the classification bit the deciding row comes too", {alive, table, classifyTrace, syn(443)}, "rejected",
       true},
      {"outside every row", {alive, table, classifyTrace,
        R"({"op":"send","adapter":"eth0","frame":{"ipv4":{"src":"10.0.0.5","dst":"93.184.216.34"},"tcp":{"sport":1,"dport":80}}})"},
       "passed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> lines = {kQuietFlags, kBindEth0, R"({"op":"load"})"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    const SimRun run = Run(Lines(lines));
    ASSERT_EQ(run.exit, 0) << run.err;
    const Json send = run.Of("send").at(0);
    EXPECT_EQ(send["outcome"], c.outcome);
    EXPECT_EQ(send.contains("decided"), c.decided) << send.dump();
  }
}

// The agent creates a record, which the plug-in announces, then resets it
// while it waits: its removal and a reset go up, each read back.
TEST_F(SimOutcome, AgentMessagesAreUsedUpAndTheAnswersReadBack) {
  const std::string table =
      R"({"op":"table","filter_port":9000,"control_port":9001,"agent_ip":"172.16.0.1","agent_mac":"02:00:00:00:00:aa",)"
      R"("rows":[{"subnet":"10.2.0.0/16","proto":"tcp","port":80,"flags":["port"]}]})";
  const SimRun run = Run(Lines({
      kQuietFlags, kBindEth0, R"({"op":"load"})",
      R"({"op":"ioctl","code":"0xDADA2011","in":"00112233445566778899aabbccddeeff","out_len":0})", table,
      R"({"op":"agent","adapter":"eth0","type":"add_port_filter","protocol":"tcp","a":"10.2.3.4","b":"10.0.0.5","handle":40000,"dst_port":80})",
      R"({"op":"agent","adapter":"eth0","type":"port_reset","protocol":"tcp","handle":8192})",
  }));
  ASSERT_EQ(run.exit, 0) << run.err;
  for (const Json& send : run.Of("send")) {
    EXPECT_EQ(send["outcome"], "tunnelled") << send.dump();
    EXPECT_EQ(send["then"], "control") << send.dump();
    EXPECT_EQ(send["control"]["direction"], "from_agent");
  }
  std::vector<std::string> seen;
  for (const Json& up : run.Of("up")) {
    if (up.contains("control")) {
      const Json& c = up["control"];
      EXPECT_EQ(c["direction"], "to_agent");
      EXPECT_EQ(c["key"], "00112233445566778899aabbccddeeff");
      seen.push_back(c["type"].get<std::string>() + " " + std::to_string(c["handle"].get<int>()) + " " +
                     std::to_string(c["src_port"].get<int>()) + " > " + c["b"].get<std::string>() + ":" +
                     std::to_string(c["dst_port"].get<int>()));
    } else if (up.contains("reset")) {
      const Json& r = up["reset"];
      seen.push_back("reset " + r["src"].get<std::string>() + ":" + std::to_string(r["sport"].get<int>()) + " > " +
                     r["dst"].get<std::string>() + ":" + std::to_string(r["dport"].get<int>()));
    }
  }
  // The new record keeps the agent's handle as its source port; the reset
  // comes from the destination to the application.
  EXPECT_EQ(seen, (std::vector<std::string>{"new_entry 8192 40000 > 10.2.3.4:80", "entry_removed 8192 40000 > 10.2.3.4:80",
                                            "reset 10.2.3.4:80 > 10.0.0.5:40000"}));
}

}  // namespace
}  // namespace sim_test
