// The table op: readable fields encoded into the exact request bytes, read
// back through the table query, and the verdicts it leads to.
#include "sim_run.h"

namespace sim_test {
namespace {

using SimTable = SimTest;

const char* kTable =
    R"({"op":"table","filter_port":9000,"control_port":9001,"passthru_port":9002,"tunnel_port":9003,)"
    R"("agent_ip":"172.16.0.1","agent_mac":"02:00:00:00:00:aa","keep_state":true,"rows":[)"
    R"({"subnet":"10.0.0.0/8","proto":"tcp","port":80,"flags":["port","exclude_passthru"],"exclude":["10.1.1.1"]},)"
    R"({"range":"10.0.0.1-10.0.0.9","proto":17,"flags":["protocol"]}]})";

TEST_F(SimTable, EncodesTheRequestAndTheQueryReturnsItAsStored) {
  const SimRun run = Run(Lines({kQuietFlags, R"({"op":"load"})", kTable,
                                R"({"op":"ioctl","code":"0xDADA2006","out_len":160,"out_fill":"a5"})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> ioctls = run.Of("ioctl");
  ASSERT_EQ(ioctls.size(), 2u);
  EXPECT_EQ(ioctls[0]["code"], "0xDADA2005");
  EXPECT_EQ(ioctls[0]["status"], "0x00000000");
  const std::string header =
      "20000000"      // Length 32
      "2328" "2329" "232a" "232b"  // the four ports, network order
      "02000000"      // two rows
      "20000000"      // rows at 32
      "ac100001"      // the agent's address
      "0200000000aa"  // and MAC
      "a5a5";         // reserved bytes, not written
  const std::string subnet =
      "40000000" "0a000000" "ff000000"
      "02000100"  // port | exclude_passthru; the keep-state bit is taken out
      "06000050" "01000000" "0a010101" + std::string(72, '0');
  const std::string range =
      "40000000" "0100000a" "0900000a"  // host order ends
      "01000400" "11000000" "00000000" + std::string(80, '0');
  EXPECT_EQ(ioctls[1]["info"], 160);
  EXPECT_EQ(ioctls[1]["out"], header + subnet + range);
}

TEST_F(SimTable, VerdictsFollowTheTable) {
  const std::string syn = R"(,"frame":{"ipv4":{"src":"10.0.0.5","dst":"10.2.3.4"},"tcp":{"sport":40000,"dport":PORT,"flags":"S"}}})";
  auto send = [&](const char* port) {
    std::string line = R"({"op":"send","adapter":"eth0")" + syn;
    line.replace(line.find("PORT"), 4, port);
    return line;
  };
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"load"})",
                                R"({"op":"ioctl","code":"0xDADA2039","in":"01000000","out_len":0})", kTable,
                                send("80"), send("443")}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> sends = run.Of("send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0]["result"], "consumed");  // tunnelled: held until the agent answers
  EXPECT_EQ(sends[0]["outcome"], "tunnelled");
  EXPECT_EQ(sends[0]["then"], "held");
  EXPECT_EQ(sends[1]["result"], "consumed");  // rejected inside the subnet
  EXPECT_EQ(sends[1]["outcome"], "rejected");
}

TEST_F(SimTable, BadRowsAreRefusedWithTheirLine) {
  const char* bad[] = {
      R"({"op":"table","rows":[{"proto":"tcp"}]})",
      R"({"op":"table","rows":[{"subnet":"10.0.0.0/33"}]})",
      R"({"op":"table","rows":[{"range":"10.0.0.1"}]})",
      R"({"op":"table","rows":[{"host":"10.0.0.1","flags":["sideways"]}]})",
      R"({"op":"table","rows":[{"subnet":"10.0.0.0/8","color":"red"}]})",
      R"({"op":"table","rows":[{"subnet":"10.0.0.0/8","exclude":["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5","1.1.1.6","1.1.1.7","1.1.1.8","1.1.1.9","1.1.1.10","1.1.1.11"]}]})",
  };
  for (const char* line : bad) {
    const SimRun run = Run(Lines({kQuietFlags, R"({"op":"load"})", line}));
    EXPECT_EQ(run.exit, 2) << line;
    EXPECT_TRUE(run.err.starts_with("vyraim-sim: line 3: ")) << line << ": " << run.err;
  }
}

}  // namespace
}  // namespace sim_test
