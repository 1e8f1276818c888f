// Scenarios that check themselves: expect lines that hold let the run go on,
// one that does not ends it with exit 1 and says what was expected and what
// happened; --check reads every line and runs none.
#include "frames/build.h"
#include "sim_run.h"

namespace sim_test {
namespace {


// Line 6 sends a DNS query that the table tunnels: its record is announced
// to the agent and the query goes up to the proxy (two frames up, none out).
std::string Tunnelled(const std::string& expect) {
  return Lines({
      kQuietFlags,
      kBindEth0,
      R"({"op":"load"})",
      R"({"op":"ioctl","code":"0xDADA2011","in":"6167656e 742d6b65 792d3031 32333435","out_len":0})",
      R"({"op":"table","filter_port":9000,"control_port":9001,"tunnel_port":9003,"agent_ip":"172.16.0.1","agent_mac":"02:00:00:00:00:aa","rows":[{"subnet":"192.168.1.0/24","proto":"udp","port":53,"flags":["port"]}]})",
      R"({"op":"send","adapter":"eth0","frame":{"src":"02:00:00:00:00:01","dst":"02:00:00:00:00:fe","ipv4":{"src":"10.0.0.5","dst":"192.168.1.53"},"udp":{"sport":999,"dport":53}}})",
      expect,
      R"({"op":"unload"})",
  });
}

struct ExpectCase {
  std::string expect;
  std::string failure;  // empty: it holds
};

class SimExpect : public SimTest {
 protected:
  // Each case's lines in the scenario: when they hold, the run goes on to
  // its unload; when not, it ends there with exit 1 and the message.
  void Judge(const std::vector<ExpectCase>& cases, std::string (*scenario)(const std::string&) = Tunnelled) const {
    for (const ExpectCase& c : cases) {
      SCOPED_TRACE(c.expect);
      const SimRun run = Run(scenario(c.expect));
      if (c.failure.empty()) {
        EXPECT_EQ(run.exit, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.Of("unload").size(), 1u);
        continue;
      }
      EXPECT_EQ(run.exit, 1) << run.err;
      EXPECT_NE(run.err.find(c.failure), std::string::npos) << run.err;
      EXPECT_TRUE(run.Of("unload").empty());
    }
  }
};

TEST_F(SimExpect, EachKindOfExpectationHoldsOrFailsWithWhatHappened) {
  Judge({
      {R"({"op":"expect","outcome":"tunnelled","then":"up","up":2,"wire":0})", ""},
      {R"({"op":"expect","outcome":"passed"})", "line 7: expected outcome passed, got tunnelled"},
      {R"({"op":"expect","then":"held"})", "line 7: expected then held, got up"},
      {R"({"op":"expect","up":1})", "line 7: expected 1 frames up, got 2"},
      {R"({"op":"expect","wire":1})", "line 7: expected 1 frames on the wire, got 0"},
      {R"({"op":"expect","frame":{"to":"up","src":"02:00:00:00:00:fe","ipv4":{"src":"172.16.0.1","dst":"10.0.0.5","proto":17},"udp":{"sport":8192,"dport":9000},"checksums":"valid"}})",
       ""},
      // Any frame up may match; the message shows the nearest one's differences.
      {R"({"op":"expect","frame":{"to":"up","udp":{"sport":8193,"dport":9000}}})",
       "got 2 not matching, the closest: UDP source port is 9001, want 8193"},
      {R"({"op":"expect","frame":{"to":"up","tcp":{"sport":8192}}})", "TCP"},
      {R"({"op":"expect","frame":{"to":"wire","udp":{"dport":53}}})", "got no frame on the wire"},
      {R"({"op":"expect","status":"STATUS_SUCCESS"})", ""},
      {R"({"op":"expect","status":0})", ""},
      {R"({"op":"expect","status":"STATUS_BUFFER_TOO_SMALL"})",
       "line 7: expected status STATUS_BUFFER_TOO_SMALL, got STATUS_SUCCESS (0x00000000)"},
      {R"({"op":"expect","status":"0xC0000023"})",
       "expected status STATUS_BUFFER_TOO_SMALL (0xC0000023), got STATUS_SUCCESS (0x00000000)"},
      {R"({"op":"expect","pools":"whole"})", ""},
  });
}

// Every expectation of a line that fails is told, each with the line.
TEST_F(SimExpect, AFailedLineTellsEachOfItsExpectations) {
  const SimRun run = Run(Tunnelled(R"({"op":"expect","outcome":"rejected","up":0,"status":"STATUS_ACCESS_DENIED"})"));
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.err,
            "vyraim-sim: line 7: expected outcome rejected, got tunnelled\n"
            "vyraim-sim: line 7: expected 0 frames up, got 2\n"
            "vyraim-sim: line 7: expected status STATUS_ACCESS_DENIED, got STATUS_SUCCESS (0x00000000)\n");
}

// What a send leaves behind, and what nothing has done yet.
TEST_F(SimExpect, ChecksumsAndPoolsAreJudgedFromWhatTheHostSaw) {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = {10, 0, 0, 1};
  fields.transport = frames::UdpFields{999, 53, {}, {}};
  frames::Bytes bad = frames::Build(fields);
  bad[14 + 10] ^= 0xFF;  // the IPv4 checksum; without a table the frame passes as it is
  const std::string send = R"({"op":"send","adapter":"eth0","frame":")" + Hex(bad) + "\"}";
  const std::string start = kQuietFlags + "\n" + kBindEth0 + "\n" + R"({"op":"load"})" + "\n";

  SimRun run = Run(start + send + "\n" + R"({"op":"expect","outcome":"passed","wire":1,"frame":{"to":"wire","udp":{"dport":53}}})" + "\n");
  EXPECT_EQ(run.exit, 0) << run.err;
  run = Run(start + send + "\n" + R"({"op":"expect","frame":{"to":"wire","checksums":"valid"}})" + "\n");
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("checksum"), std::string::npos) << run.err;

  // A passed original the host holds is not back in the pools.
  run = Run(start + R"({"op":"hold","on":true})" + "\n" + send + "\n" + R"({"op":"expect","pools":"whole"})" + "\n");
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("line 6: expected the pools whole, got handed_over 0 held 1"), std::string::npos) << run.err;

  run = Run(start + R"({"op":"expect","outcome":"passed"})" + "\n" + R"({"op":"expect","status":0})" + "\n");
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("line 4: expected a send before, got none"), std::string::npos) << run.err;
}

// A shipped example with one expectation made wrong fails, and says where.
TEST_F(SimExpect, AWrongExpectationInAnExampleFailsReadably) {
  std::string text = Slurp(std::string(VYRAIM_EXAMPLES_DIR) + "/tcp_connection.jsonl");
  const std::string right = R"("flags":"RA"},"checksums":"valid"}})";
  const size_t at = text.find(right);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, right.size(), R"("flags":"R"},"checksums":"valid"}})");
  size_t line = 1;
  for (size_t i = 0; i < at; i++) line += text[i] == '\n';
  const SimRun run = Run(text);
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("vyraim-sim: line " + std::to_string(line) + ": expected a frame up "), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("TCP flags are [RA], want [R]"), std::string::npos) << run.err;
}

// Malformed expectations are bad lines (exit 2), not failed ones.
TEST_F(SimExpect, BadExpectLinesAreRefusedLikeAnyBadLine) {
  const std::vector<std::string> bad = {
      R"({"op":"expect"})",
      R"({"op":"expect","outcome":"lost"})",
      R"({"op":"expect","then":"later"})",
      R"({"op":"expect","status":"success"})",
      R"({"op":"expect","pools":"full"})",
      R"({"op":"expect","frame":{"udp":{"dport":53}}})",
      R"({"op":"expect","frame":{"to":"up","udp":{"port":53}}})",
      R"({"op":"expect","frame":{"to":"up","checksums":"bad"}})",
      R"({"op":"expect","up":2,"colour":"red"})",
      R"({"op":"expect","control":{"type":"hello"}})",
      R"({"op":"expect","control":{"handle":8192,"port":80}})",
      R"({"op":"expect","control":{"key":"0011"}})",
      R"({"op":"expect","entry":{"handle":8192}})",
      R"({"op":"expect","entry":{"adapter":"eth0","present":"yes"}})",
      R"({"op":"expect","entry":{"adapter":"eth9"}})",
      R"({"op":"expect","frame":{"to":"up","icmp":{"ident":7}}})",
      R"({"op":"expect","frame":{"to":"up","payload":"zz"}})",
      R"({"op":"expect","ledger":"full"})",
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    const SimRun run = Run(Tunnelled(line));
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_NE(run.err.find("line 7: "), std::string::npos) << run.err;
  }
}

// A debug expectation looks at the prints of the lines since the expect
// lines before it; the debug filter hides prints from the output only.
TEST_F(SimExpect, DebugExpectationsLookAtThePrintsSinceTheExpectationsBefore) {
  const std::string start = Lines({kQuietFlags, kBindEth0, R"({"op":"load"})"});
  const std::string flags = R"({"op":"ioctl","code":"0xDADA2021","in":"00000100","out_len":0})";
  struct Case {
    const char* why;
    std::vector<std::string> lines;  // after the load
    std::string failure;             // empty: they hold
  };
  const std::vector<Case> cases = {
      {"the load's prints, one text and a list",
       {R"({"op":"expect","debug":"ReadSettings: DbgFlags 4 type==4"})",
        R"x({"op":"expect","debug":["PluginDeviceCreated()","<--ReadSettings"],"debug_absent":"New flag"})x"},
       ""},
      {"a print before the last expect line is gone",
       {R"x({"op":"expect","debug":"PluginDeviceCreated()"})x", flags, R"x({"op":"expect","debug":"PluginDeviceCreated()"})x"},
       R"x(line 6: expected a debug print with "PluginDeviceCreated()", got none in 2 prints)x"},
      {"a print that should not be",
       {flags, R"({"op":"expect","debug":"New flag = 65536","debug_absent":"Old flag"})"},
       R"(line 5: expected no debug print with "Old flag", got one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const SimRun run = Run(start + Lines(c.lines), {"--debug-filter", "no print has this", "SCENARIO"});
    EXPECT_TRUE(run.Debug().empty());
    if (c.failure.empty()) {
      EXPECT_EQ(run.exit, 0) << run.err;
    } else {
      EXPECT_EQ(run.exit, 1);
      EXPECT_NE(run.err.find(c.failure), std::string::npos) << run.err;
    }
  }
  for (const char* bad : {R"({"op":"expect","debug":[]})", R"({"op":"expect","debug":""})",
                          R"({"op":"expect","debug_absent":[1]})"}) {
    const SimRun run = Run(start + bad + std::string("\n"));
    EXPECT_EQ(run.exit, 2) << bad << ": " << run.err;
  }
}

TEST_F(SimExpect, CheckReportsEveryBadLineAndRunsNothing) {
  const std::string scenario = Lines({
      kQuietFlags,
      R"({"op":"send"})",
      R"({"op":"load"})",
      "not json",
      R"({"op":"expect","pools":"full"})",
  });
  const SimRun run = Run(scenario, {"--check", "SCENARIO"});
  EXPECT_EQ(run.exit, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("line 2: send lacks \"adapter\""), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("line 4: not valid JSON"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("line 5: \"pools\" must be \"whole\""), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("line 3"), std::string::npos) << run.err;

  for (const auto& entry : std::filesystem::directory_iterator(VYRAIM_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".jsonl") continue;
    // Every example checks itself.
    EXPECT_NE(Slurp(entry.path().string()).find(R"({"op":"expect")"), std::string::npos) << entry.path();
    const SimRun good = Run("", {"--check", entry.path().string()});
    EXPECT_EQ(good.exit, 0) << entry.path() << ": " << good.err;
    EXPECT_EQ(good.out, "");
  }
}

// The DNS query of Tunnelled (line 6) makes record 8192, announced to the
// agent with new_entry: messages and entries are matched field by field.
TEST_F(SimExpect, ControlMessagesAndEntriesHoldOrFailWithTheClosestOne) {
  Judge({
      {R"({"op":"expect","control":{"type":"new_entry","handle":8192,"protocol":"udp","a":"10.0.0.5","src_port":999,"b":"192.168.1.53","dst_port":53,"options_len":0,"key":"6167656e742d6b65792d303132333435"}})",
       ""},
      {R"({"op":"expect","control":{"type":0,"protocol":17}})", ""},
      {R"({"op":"expect","control":{"type":"entry_removed","handle":8192}})",
       R"(line 7: expected a control message to the agent {"handle":8192,"type":"entry_removed"}, got 1 not matching, the closest: type is new_entry, want entry_removed)"},
      {R"({"op":"expect","control":{"b":"192.168.1.54","dst_port":"0x35"}})", "the closest: b is 192.168.1.53, want 192.168.1.54"},
      {R"({"op":"expect","entry":{"adapter":"eth0","handle":8192,"proto":"udp","src":"10.0.0.5","src_port":999,"dst":"192.168.1.53","dst_port":53}})",
       ""},
      {R"({"op":"expect","entry":{"adapter":"eth0","handle":8193}})",
       R"(line 7: expected an entry of eth0 {"handle":8193}, got 1 not matching, the closest: handle is 8192, want 8193)"},
      {R"({"op":"expect","entry":{"adapter":"eth0","handle":8193,"present":false}})", ""},
      {R"({"op":"expect","entry":{"adapter":"eth0","proto":"udp","present":false}})",
       R"(line 7: expected no entry of eth0 {"proto":"udp"}, got one: handle 8192 udp 10.0.0.5:999 > 192.168.1.53:53)"},
      {R"({"op":"expect","ledger":"whole"})", ""},
  });
}

// A control message counts from the start of the last send, whatever line
// made it; an entry is asked of the plug-in when the line runs.
TEST_F(SimExpect, MessagesOfLaterLinesAndEntriesAfterAgeingAreSeen) {
  std::string text = Slurp(std::string(VYRAIM_EXAMPLES_DIR) + "/dns_proxy.jsonl");
  SimRun run = Run(text.substr(0, text.find(R"({"op":"unload"})")) + Lines({
      R"({"op":"advance","seconds":120})",
      R"({"op":"expect","control":{"type":"entry_removed","handle":8192},"entry":{"adapter":"eth0","handle":8192,"present":false}})",
  }));
  EXPECT_EQ(run.exit, 0) << run.err;

  // No answer when nothing is loaded to ask.
  run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"expect","entry":{"adapter":"eth0","present":false}})"}));
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("line 3: expected no entry of eth0 {}, got no answer to the entry query: the plug-in is not loaded"),
            std::string::npos)
      << run.err;
}

// More records than the first answer has room for are all listed.
TEST_F(SimExpect, AnEntryBeyondTheFirstAnswersRoomIsFound) {
  std::vector<std::string> lines;
  for (int port = 1000; port < 1070; port++) {
    lines.push_back(R"({"op":"send","adapter":"eth0","frame":{"ipv4":{"src":"10.0.0.5","dst":"192.168.1.53"},"udp":{"sport":)" +
                    std::to_string(port) + R"(,"dport":53}}})");
  }
  lines.push_back(R"({"op":"expect","entry":{"adapter":"eth0","handle":8262,"src_port":1069}})");
  // Line 6's query took handle 8192: port 1069's record is the 71st.
  const SimRun run = Run(Tunnelled(Lines(lines)));
  EXPECT_EQ(run.exit, 0) << run.err;
}

// Frame fields beyond addresses and ports, on frames that pass unchanged:
// each case is a send and its expect line.
std::string Passing(const std::string& lines) {
  return Lines({kQuietFlags, kBindEth0, R"({"op":"load"})", lines, R"({"op":"unload"})"});
}

TEST_F(SimExpect, IcmpIpv4ArpAndPayloadFieldsOfAFrame) {
  const std::string ping =
      R"({"op":"send","adapter":"eth0","frame":{"src":"02:00:00:00:00:01","ipv4":{"src":"10.0.0.5","dst":"10.9.9.9",)"
      R"("tos":16,"ttl":9,"id":5,"df":true},"icmp":{"type":8,"id":7,"seq":1},"payload":"61626364"}})"
      "\n";
  const std::string arp =
      R"({"op":"send","adapter":"eth0","frame":{"src":"02:00:00:00:00:01","arp":{"sender_ip":"10.0.0.5","target_ip":"10.0.0.1"}}})"
      "\n";
  auto expect = [](const std::string& fields) {
    return R"({"op":"expect","outcome":"passed","frame":{"to":"wire",)" + fields + "}}";
  };
  Judge(
      {
          {ping + expect(R"("icmp":{"type":8,"code":0,"id":7,"seq":1},"ipv4":{"tos":16,"ttl":9,"id":5,"df":true,"mf":false,"offset":0,"length":32},"type":2048,"payload":"61626364","checksums":"valid")"),
           ""},
          {ping + expect(R"("icmp":{"seq":2})"), "the closest: ICMP sequence number is 1, want 2"},
          {ping + expect(R"("icmp":{"id":8,"code":3})"), "the closest: ICMP code is 0, want 3; ICMP identifier is 7, want 8"},
          {ping + expect(R"("ipv4":{"tos":0,"df":false})"),
           "the closest: IPv4 type of service is 16, want 0; IPv4 don't-fragment flag is set, want clear"},
          {ping + expect(R"("payload":"6162")"), "the closest: payload is 61626364 (4 bytes), want 6162 (2 bytes)"},
          {arp + expect(R"("arp":{"op":"request","sender_ip":"10.0.0.5","sender_mac":"02:00:00:00:00:01","target_ip":"10.0.0.1","target_mac":"00:00:00:00:00:00"})"),
           ""},
          {arp + expect(R"("arp":{"op":"reply"})"), "the closest: ARP operation is 1, want 2"},
          {arp + expect(R"("icmp":{"type":8})"), "the closest: no ICMP header in the frame"},
      },
      Passing);
}

}  // namespace
}  // namespace sim_test
