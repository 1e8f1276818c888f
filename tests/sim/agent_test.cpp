// The agent op: a control message from readable fields, as the exact 78
// bytes of the layout inside a datagram from the agent's ControlPort, with
// the key the scenario set last.
#include "captures.h"
#include "frames/decode.h"
#include "sim_run.h"

namespace sim_test {
namespace {

using SimAgent = SimTest;

const std::string kKey1 = "00112233445566778899aabbccddeeff";
const std::string kKey2 = "ffeeddccbbaa99887766554433221100";
const std::string kZeroKey(32, '0');

const std::string kLoad = R"({"op":"load"})";
const std::string kTable =
    R"({"op":"table","filter_port":9000,"control_port":9001,"agent_ip":"172.16.0.1","agent_mac":"02:00:00:00:00:aa",)"
    R"("tunnel_port":9003,"rows":[{"subnet":"10.0.0.0/8","proto":"tcp","port":80,"flags":["port"]}]})";

std::string SetKey(const std::string& key, const std::string& code = "0xDADA2011") {
  return R"({"op":"ioctl","code":")" + code + R"(","in":")" + key + R"(","out_len":0})";
}
std::string Agent(const std::string& fields) { return R"({"op":"agent","adapter":"eth0",)" + fields + "}"; }

std::string Zeros(size_t bytes) { return std::string(2 * bytes, '0'); }

// The UDP payloads of the frames the scenario sent on eth0.
std::vector<std::string> SentPayloads(const std::vector<Captured>& sent) {
  std::vector<std::string> payloads;
  for (const Captured& frame : sent) {
    const frames::Decoded d = frames::Decode(frame.data);
    payloads.push_back(frames::HexText(frame.data.data() + d.payloadOffset, d.payload));
  }
  return payloads;
}

TEST_F(SimAgent, EachTypeIsTheLayoutsSeventyEightBytes) {
  struct Case {
    const char* why;
    std::string fields;
    std::string bytes;  // written by offset: key 0, type 16, protocol 18, extra 19, AddrA 20, AddrB 24,
                        // handle 28, dst port 30, src port 32, alt port 34, options length 36, options 38
  };
  const Case cases[] = {
      {"port_matched with options: addresses and ports little-endian in host order, the length from the bytes",
       R"("type":"port_matched","protocol":"tcp","extra":64,"a":"10.2.3.4","b":"10.0.0.5","handle":8192,"dst_port":80,"options":"020405b4")",
       kKey1 + "0200" "06" "40" "0403020a" "0500000a" "0020" "5000" "0000" "0000" "0400" "020405b4" + Zeros(36)},
      {"port_reset by number, with the SIC port in SrcPort",
       R"("type":4,"protocol":6,"a":"192.0.2.7","b":"10.0.0.5","handle":8193,"dst_port":443,"src_port":50000)",
       kKey1 + "0400" "06" "00" "070200c0" "0500000a" "0120" "bb01" "50c3" "0000" "0000" + Zeros(40)},
      {"alt_port: the one port the layout keeps in network order",
       R"("type":"alt_port","protocol":"udp","handle":8200,"alt_port":4660)",
       kKey1 + "0800" "11" "00" + Zeros(8) + "0820" "0000" "0000" "1234" "0000" + Zeros(40)},
      {"arp_probe: AddrB is the target in network order, Extra the answer flags",
       R"("type":"arp_probe","extra":18,"b":"10.0.0.77")",
       kKey1 + "0700" "00" "12" "00000000" "0a00004d" + Zeros(10) + Zeros(40)},
      {"a probe answer: the target in AddrB in network order, the flags of the answer named",
       R"("probe":"10.1.2.3","answer":"spoof")", kKey1 + "0700" "00" "12" "00000000" "0a010203" + Zeros(10) + Zeros(40)},
      {"forward", R"("probe":"10.1.2.3","answer":"forward")",
       kKey1 + "0700" "00" "22" "00000000" "0a010203" + Zeros(10) + Zeros(40)},
      {"drop", R"("probe":"10.1.2.3","answer":"drop")",
       kKey1 + "0700" "00" "02" "00000000" "0a010203" + Zeros(10) + Zeros(40)},
      {"flags by number, the answer bit left out", R"("type":"arp_probe","probe":"10.1.2.3","answer":16)",
       kKey1 + "0700" "00" "10" "00000000" "0a010203" + Zeros(10) + Zeros(40)},
      {"qos: the TOS byte in Extra", R"("type":"qos","protocol":"tcp","extra":46,"handle":8192)",
       kKey1 + "0b00" "06" "2e" + Zeros(8) + "0020" + Zeros(8) + Zeros(40)},
      {"an options length given past the field goes in as it stands",
       R"("type":"port_matched","extra":64,"options":")" + std::string(80, '1') + R"(","options_len":60)",
       kKey1 + "0200" "00" "40" + Zeros(16) + "3c00" + std::string(80, '1')},
      {"nop by its number", R"("type":65535)", kKey1 + "ffff" + Zeros(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const SimRun run = Run(Lines({kQuietFlags, kBindEth0, kLoad, SetKey(kKey1), kTable, Agent(c.fields)}),
                           {"--pcap", Path("out"), "SCENARIO"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::vector<Captured> sent = Of(ReadBack(Path("out/eth0.pcapng")), "send");
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(c.bytes.size(), 156u);
    EXPECT_EQ(SentPayloads(sent)[0], c.bytes);
    // From the agent's address and MAC and its ControlPort to the adapter's
    // address and ControlPort, every checksum right.
    const frames::Decoded d = frames::Decode(sent[0].data);
    ASSERT_TRUE(d.ipv4 && d.udp) << d.text;
    EXPECT_EQ(frames::MacText(d.link->src.data()), "02:00:00:00:00:01");
    EXPECT_EQ(frames::MacText(d.link->dst.data()), "02:00:00:00:00:aa");
    EXPECT_EQ(frames::Ipv4Text(d.ipv4->src.data()), "10.0.0.5");
    EXPECT_EQ(frames::Ipv4Text(d.ipv4->dst.data()), "172.16.0.1");
    EXPECT_EQ(d.udp->srcPort, 9001);
    EXPECT_EQ(d.udp->dstPort, 9001);
    EXPECT_EQ(d.ipv4->checksum.state, frames::SumState::Ok);
    EXPECT_EQ(d.udp->checksum.state, frames::SumState::Ok);
    EXPECT_EQ(run.Of("send").size(), 1u);
  }
}

TEST_F(SimAgent, ATunnelDatagramCarriesTheInnerPacketBehindTheTunnelHeader) {
  const std::string echoReply =
      R"({"ipv4":{"src":"10.2.3.4","dst":"10.0.0.5","id":9},"icmp":{"type":0,"id":7,"seq":1},"payload":"6162"})";
  // The same reply as exact bytes.
  const std::string replyHex = "4500001e00090000400163cc0a0203040a000005" "00009e9500070001" "6162";
  struct Case {
    const char* why;
    std::string fields;
    std::string payload;  // the UDP payload: tunnel header, then the inner packet
  };
  const Case cases[] = {
      {"from the shorthand, with the plug-in's header for it", R"("tunnel":)" + echoReply,
       "0000010000000000" + replyHex},
      {"as exact bytes", R"("tunnel":")" + replyHex + "\"", "0000010000000000" + replyHex},
      {"a header of the line's own", R"("tunnel":")" + replyHex + R"(","tunnel_header":"0102030405060708")",
       "0102030405060708" + replyHex},
      {"bytes too short for an IPv4 header, to try the plug-in on them", R"("tunnel":"4500")", Zeros(8) + "4500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const SimRun run = Run(Lines({kQuietFlags, kBindEth0, kLoad, kTable, Agent(c.fields)}),
                           {"--pcap", Path("out"), "SCENARIO"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::vector<Captured> sent = Of(ReadBack(Path("out/eth0.pcapng")), "send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(SentPayloads(sent)[0], c.payload);
    // From the adapter's TunnelPort socket to the agent's, every checksum right.
    const frames::Decoded d = frames::Decode(sent[0].data);
    ASSERT_TRUE(d.ipv4 && d.udp) << d.text;
    EXPECT_EQ(frames::MacText(d.link->dst.data()), "02:00:00:00:00:aa");
    EXPECT_EQ(frames::Ipv4Text(d.ipv4->src.data()), "10.0.0.5");
    EXPECT_EQ(frames::Ipv4Text(d.ipv4->dst.data()), "172.16.0.1");
    EXPECT_EQ(d.udp->srcPort, 9003);
    EXPECT_EQ(d.udp->dstPort, 9003);
    EXPECT_EQ(d.udp->checksum.state, frames::SumState::Ok);
  }
}

TEST_F(SimAgent, TheKeyIsTheOneTheScenarioSetLast) {
  struct Case {
    const char* why;
    std::vector<std::string> before;  // after the load, before the table and the message
    std::string fields;
    std::string key;
  };
  const std::string heartbeat = R"("type":"heartbeat")";
  const Case cases[] = {
      {"no key set: the plug-in's sixteen zeros", {}, heartbeat, kZeroKey},
      {"the key set", {SetKey(kKey1)}, heartbeat, kKey1},
      {"a second key is refused while one is set, so the first stays", {SetKey(kKey1), SetKey(kKey2)}, heartbeat,
       kKey1},
      {"removing the key leaves its bytes in force", {SetKey(kKey1), R"({"op":"ioctl","code":"0xDADA2015","out_len":0})"},
       heartbeat, kKey1},
      {"a short key request fails and sets nothing", {R"({"op":"ioctl","code":"0xDADA2011","in":"0011","out_len":0})"},
       heartbeat, kZeroKey},
      {"a code that differs only in its access bits is the same request", {SetKey(kKey2, "0xDADA6011")}, heartbeat,
       kKey2},
      {"a reload starts from zeros again", {SetKey(kKey1), R"({"op":"unload"})", kLoad, R"({"op":"open"})"}, heartbeat, kZeroKey},
      {"a key given on the line wins", {SetKey(kKey1)}, heartbeat + R"(,"key":")" + kKey2 + "\"", kKey2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> lines = {kQuietFlags, kBindEth0, kLoad};
    lines.insert(lines.end(), c.before.begin(), c.before.end());
    lines.push_back(kTable);
    lines.push_back(Agent(c.fields));
    const SimRun run = Run(Lines(lines), {"--pcap", Path("out"), "SCENARIO"});
    ASSERT_EQ(run.exit, 0) << run.err;
    const std::vector<std::string> payloads = SentPayloads(Of(ReadBack(Path("out/eth0.pcapng")), "send"));
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0].substr(0, 32), c.key);
    EXPECT_EQ(run.Of("send").at(0)["control"]["key"], c.key);
  }
}

TEST_F(SimAgent, TheSendEventDecodesTheMessageFromTheAgent) {
  const std::string line = Agent(
      R"("type":"port_reset","protocol":"tcp","a":"192.0.2.7","b":"10.0.0.5","handle":8193,"dst_port":443,"src_port":50000)");
  const SimRun json = Run(Lines({kQuietFlags, kBindEth0, kLoad, kTable, line}));
  ASSERT_EQ(json.exit, 0) << json.err;
  const Json control = json.Of("send").at(0)["control"];
  EXPECT_EQ(control["direction"], "from_agent");
  EXPECT_EQ(control["type"], "port_reset");
  EXPECT_EQ(control["type_number"], 4);
  EXPECT_EQ(control["a"], "192.0.2.7");
  EXPECT_EQ(control["b"], "10.0.0.5");
  EXPECT_EQ(control["handle"], 8193);
  EXPECT_EQ(control["src_port"], 50000);
  const SimRun summary = Run(Lines({kQuietFlags, kBindEth0, kLoad, kTable, line}), {"--summary", "SCENARIO"});
  EXPECT_NE(summary.out.find(
                "| control from agent: port_reset handle 8193 tcp 10.0.0.5 > 192.0.2.7:443 src-port 50000\n"),
            std::string::npos)
      << summary.out;
}

TEST_F(SimAgent, LinesThatCannotRunAreRefused) {
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    std::string error;
  };
  const std::string bindBare = R"({"op":"bind","adapter":"eth0","mac":"02:00:00:00:00:01"})";
  const Case cases[] = {
      {"an unknown type name", {kBindEth0, Agent(R"("type":"hello")")}, "\"type\" must be new_entry"},
      {"a type past 16 bits", {kBindEth0, Agent(R"("type":65536)")}, "\"type\" must be new_entry"},
      {"more option bytes than the field holds", {kBindEth0, Agent(R"("type":2,"options":")" + Zeros(41) + "\"")},
       "\"options\" must be at most 40 bytes"},
      {"a key of fifteen bytes", {kBindEth0, Agent(R"("type":2,"key":")" + Zeros(15) + "\"")}, "\"key\" must be 16 bytes"},
      {"a field the op does not know", {kBindEth0, Agent(R"("type":2,"colour":1)")}, "colour"},
      {"before the load", {kBindEth0, Agent(R"("type":10)")}, "the plug-in is not loaded"},
      {"no table with a control port yet", {kBindEth0, kLoad, Agent(R"("type":10)")}, "has no control port"},
      {"an answer without its probe", {kBindEth0, Agent(R"("type":"arp_probe","answer":"spoof")")},
       "\"answer\" goes with \"probe\""},
      {"a probe answer with its target twice", {kBindEth0, Agent(R"("probe":"10.1.2.3","b":"10.1.2.3","answer":2)")},
       "give \"probe\" or \"b\""},
      {"a probe answer of another type", {kBindEth0, Agent(R"("type":"heartbeat","probe":"10.1.2.3","answer":2)")},
       "must be arp_probe"},
      {"an answer by an unknown name", {kBindEth0, Agent(R"("probe":"10.1.2.3","answer":"maybe")")},
       "\"answer\" must be \"spoof\""},
      {"a tunnel datagram with a message field", {kBindEth0, Agent(R"("tunnel":"4500","type":2)")},
       "\"type\" belongs to a control message"},
      {"an inner packet with a link header", {kBindEth0, Agent(R"("tunnel":{"src":"02:00:00:00:00:01","ipv4":{"src":"10.2.3.4","dst":"10.0.0.5"}})")},
       "\"tunnel.src\" has no place in an IPv4 packet"},
      {"an inner packet that is not IPv4", {kBindEth0, Agent(R"("tunnel":{"payload":"00"})")}, "\"tunnel\" needs \"ipv4\""},
      {"a tunnel header of seven bytes", {kBindEth0, Agent(R"("tunnel":"4500","tunnel_header":"00000000000000")")},
       "\"tunnel_header\" must be 8 bytes"},
      {"no table with a tunnel port yet", {kBindEth0, kLoad, Agent(R"("tunnel":"4500")")}, "has no tunnel port"},
      {"an adapter without an address to send to", {bindBare, kLoad, kTable, Agent(R"("type":10)")},
       "has no IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> lines = {kQuietFlags};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    const SimRun run = Run(Lines(lines));
    EXPECT_EQ(run.exit, 2);
    EXPECT_TRUE(run.err.starts_with("vyraim-sim: line " + std::to_string(lines.size()) + ": ")) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_TRUE(run.Of("send").empty());
  }
}

}  // namespace
}  // namespace sim_test
