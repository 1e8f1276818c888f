// Scenarios that check themselves: expect lines that hold let the run go on,
// one that does not ends it with exit 1 and says what was expected and what
// happened; --check reads every line and runs none.
#include "frames/build.h"
#include "sim_run.h"

namespace sim_test {
namespace {

using SimExpect = SimTest;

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

TEST_F(SimExpect, EachKindOfExpectationHoldsOrFailsWithWhatHappened) {
  struct Case {
    std::string expect;
    std::string failure;  // empty: it holds
  };
  const std::vector<Case> cases = {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    const SimRun run = Run(Tunnelled(c.expect));
    if (c.failure.empty()) {
      EXPECT_EQ(run.exit, 0) << run.err;
      EXPECT_EQ(run.Of("unload").size(), 1u);
      continue;
    }
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_NE(run.err.find(c.failure), std::string::npos) << run.err;
    // The run ends at the failed expectation.
    EXPECT_TRUE(run.Of("unload").empty());
  }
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

}  // namespace
}  // namespace sim_test
