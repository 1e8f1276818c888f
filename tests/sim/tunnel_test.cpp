// Send events along a tunnelled TCP connection: what became of each frame,
// told from what the host saw, and the control messages of both directions
// read back in the events.
#include "frames/decode.h"
#include "sim_run.h"

namespace sim_test {
namespace {

using SimTunnel = SimTest;

const std::string kLoad = R"({"op":"load"})";
const std::string kKey = R"({"op":"ioctl","code":"0xDADA2011","in":"00112233445566778899aabbccddeeff","out_len":0})";
const std::string kTable =
    R"({"op":"table","filter_port":9000,"control_port":9001,"agent_ip":"172.16.0.1","agent_mac":"02:00:00:00:00:aa",)"
    R"("reset_unknown":true,"rows":[{"subnet":"10.2.0.0/16","proto":"tcp","port":80,"flags":["port"]}]})";

// The application at 10.0.0.5 to 10.2.3.4:80, or the proxy on port 9000 to
// the agent's address and a handle.
std::string App(int sport, const char* flags, int seq = 1000, int ack = 0) {
  return R"({"op":"send","adapter":"eth0","frame":{"ipv4":{"src":"10.0.0.5","dst":"10.2.3.4"},"tcp":{"sport":)" +
         std::to_string(sport) + R"(,"dport":80,"seq":)" + std::to_string(seq) + R"(,"ack":)" + std::to_string(ack) +
         R"(,"flags":")" + flags + R"("}}})";
}
std::string Proxy(int handle, const char* flags) {
  return R"({"op":"send","adapter":"eth0","frame":{"ipv4":{"src":"10.0.0.5","dst":"172.16.0.1"},"tcp":{"sport":9000,"dport":)" +
         std::to_string(handle) + R"(,"seq":5000,"ack":1001,"flags":")" + flags + R"("}}})";
}
std::string Matched(int handle) {
  return R"({"op":"agent","adapter":"eth0","type":"port_matched","protocol":"tcp","a":"10.2.3.4","b":"10.0.0.5","handle":)" +
         std::to_string(handle) + R"(,"dst_port":80})";
}

std::string Endpoints(const std::string& hex) {
  const frames::Decoded d = frames::Decode(*frames::ParseHex(hex, nullptr));
  if (!d.ipv4 || !d.tcp) return d.text;
  return frames::Ipv4Text(d.ipv4->src.data()) + ":" + std::to_string(d.tcp->srcPort) + " > " +
         frames::Ipv4Text(d.ipv4->dst.data()) + ":" + std::to_string(d.tcp->dstPort);
}

TEST_F(SimTunnel, EachSendSaysWhatBecameOfItsFrame) {
  struct Step {
    const char* why;
    std::string line;
    std::string outcome, then;
    std::optional<int> handle;
    std::string up;  // the endpoints of the frame that went up
  };
  const Step steps[] = {
      {"the application's SYN is held on the record announced in the same send", App(40000, "S"), "tunnelled",
       "held", 8192, ""},
      {"a repeated SYN while the record waits is dropped", App(40000, "S"), "rejected", "", {}, ""},
      {"the agent's answer is a control message", Matched(8192), "tunnelled", "control", {}, ""},
      {"the proxy's SYN-ACK goes up as from the destination", Proxy(8192, "SA"), "tunnelled", "up", {},
       "10.2.3.4:80 > 10.0.0.5:40000"},
      {"the application's ACK goes up to the proxy", App(40000, "A", 1001, 5001), "tunnelled", "up", {},
       "172.16.0.1:8192 > 10.0.0.5:9000"},
      {"a segment of no connection is answered with a reset", App(40009, "A", 77, 88), "tunnelled", "reset", {},
       "10.2.3.4:80 > 10.0.0.5:40009"},
      {"the proxy's segment for a handle of no record is dropped", Proxy(9999, "A"), "rejected", "", {}, ""},
  };
  std::vector<std::string> lines = {kQuietFlags, kBindEth0, kLoad, kKey, kTable};
  for (const Step& s : steps) lines.push_back(s.line);
  const SimRun run = Run(Lines(lines));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> sends = run.Of("send");
  ASSERT_EQ(sends.size(), std::size(steps));
  for (size_t i = 0; i < sends.size(); i++) {
    const Step& s = steps[i];
    const Json& e = sends[i];
    SCOPED_TRACE(s.why);
    EXPECT_EQ(e["outcome"], s.outcome) << e.dump();
    EXPECT_EQ(e.value("then", ""), s.then) << e.dump();
    EXPECT_EQ(e.contains("handle") ? std::optional<int>(e["handle"].get<int>()) : std::nullopt, s.handle);
    EXPECT_EQ(e.contains("up") ? Endpoints(e["up"]) : "", s.up);
  }
}

TEST_F(SimTunnel, UpEventsReadTheMessagesToTheAgent) {
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, kLoad, kKey, kTable, App(40000, "S"),
                                R"({"op":"agent","adapter":"eth0","type":"port_reset","protocol":"tcp","handle":8192})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  std::vector<std::string> seen;
  for (const Json& up : run.Of("up")) {
    if (up.contains("control")) {
      const Json& c = up["control"];
      EXPECT_EQ(c["direction"], "to_agent");
      EXPECT_EQ(c["key"], "00112233445566778899aabbccddeeff");
      seen.push_back(c["type"].get<std::string>() + " " + std::to_string(c["handle"].get<int>()) + " " +
                     c["b"].get<std::string>() + ":" + std::to_string(c["dst_port"].get<int>()) + " from " +
                     std::to_string(c["src_port"].get<int>()));
    } else if (up.contains("reset")) {
      const Json& r = up["reset"];
      seen.push_back("reset " + r["src"].get<std::string>() + ":" + std::to_string(r["sport"].get<int>()) + " > " +
                     r["dst"].get<std::string>() + ":" + std::to_string(r["dport"].get<int>()) + " ack " +
                     std::to_string(r["ack"].get<uint32_t>()));
    }
  }
  // The announcement, then for the reset of a waiting record its removal
  // and the reset to the application, which acknowledges the SYN.
  EXPECT_EQ(seen, (std::vector<std::string>{"new_entry 8192 10.2.3.4:80 from 40000",
                                            "entry_removed 8192 10.2.3.4:80 from 40000",
                                            "reset 10.2.3.4:80 > 10.0.0.5:40000 ack 1001"}));
}

TEST_F(SimTunnel, AHeldFrameIsSeenWhateverTheHostStillHolds) {
  struct Case {
    const char* why;
    std::vector<std::string> before;  // after the table, before the SYN looked at
    int handle;
  };
  const Case cases[] = {
      {"the host holds every hand-over", {R"({"op":"hold","on":true})"}, 8192},
      {"the removal an ageing sent comes back during the send",
       {App(40000, "S"), R"({"op":"advance","seconds":31})"}, 8193},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> lines = {kQuietFlags, kBindEth0, kLoad, kKey, kTable};
    lines.insert(lines.end(), c.before.begin(), c.before.end());
    lines.push_back(App(40001, "S"));
    lines.push_back(R"({"op":"hold","on":false})");
    lines.push_back(R"({"op":"complete"})");
    const SimRun run = Run(Lines(lines));
    ASSERT_EQ(run.exit, 0) << run.err;
    const Json last = run.Of("send").back();
    EXPECT_EQ(last.value("then", ""), "held") << last.dump();
    EXPECT_EQ(last.value("handle", 0), c.handle) << last.dump();
  }
}

}  // namespace
}  // namespace sim_test
