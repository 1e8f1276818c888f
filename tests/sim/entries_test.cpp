// The entries op: the query's exact bytes, the raw ioctl event beside the
// decoded answer, in JSON and in the summary.
#include "sim_run.h"

namespace sim_test {
namespace {

using SimEntries = SimTest;

const std::string kNoAddress = R"({"op":"bind","adapter":"eth1","mac":"02:00:00:00:00:02"})";

TEST_F(SimEntries, ListsAnAdapterByItsNameAndEncodesHandlesByAddress) {
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"load"})",
                                R"({"op":"entries","adapter":"eth0","out_len":24,"out_fill":"a5"})",
                                R"({"op":"entries","address":"10.0.0.5","method":"proxy_port","handles":[8192],)"
                                R"("extended":true})",
                                R"({"op":"entries","address":"10.0.0.9"})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> ioctls = run.Of("ioctl");
  const std::vector<Json> answers = run.Of("entries");
  ASSERT_EQ(ioctls.size(), 3u);
  ASSERT_EQ(answers.size(), 3u);
  // Each answer follows its own raw event.
  EXPECT_EQ(run.Kinds(), (std::vector<std::string>{"load", "open", "ioctl", "entries", "ioctl", "entries", "ioctl",
                                                   "entries"}));

  // By name: the adapter's first address; an empty table is the header alone.
  EXPECT_EQ(ioctls[0]["code"], "0xDADA200E");
  EXPECT_EQ(ioctls[0]["status"], "0x00000000");
  EXPECT_EQ(ioctls[0]["info"], 20);
  EXPECT_EQ(ioctls[0]["out"], "14000000" "0a000005" "00000000" "00000000" "14000000" "a5a5a5a5");
  EXPECT_EQ(answers[0], Json::parse(R"({"t":0.0,"ev":"entries","adapter":"eth0","address":"10.0.0.5",)"
                                    R"("status":"0x00000000","status_name":"STATUS_SUCCESS","answered":true,"method":0,"count":0,"records":[]})"));

  // Method 2 puts the handle in ProxyPort, network order; nothing is found.
  EXPECT_EQ(ioctls[1]["code"], "0xDADA2036");
  EXPECT_EQ(ioctls[1]["info"], 60);
  const std::string record = "28000000" "00000000" "00000000" "00000000" "00000000" "2000" "0000" "0000" "0000";
  EXPECT_EQ(ioctls[1]["out"], "14000000" "0a000005" "02000000" "01000000" "14000000" + record + std::string(24, '0'));
  const Json& unfound = answers[1]["records"].at(0);
  EXPECT_EQ(unfound["found"], false);
  EXPECT_EQ(unfound["proxy_port"], 8192);
  EXPECT_EQ(unfound["sic_ip"], "0.0.0.0");

  // An address no adapter has: refused, and no answer to decode.
  EXPECT_EQ(ioctls[2]["status"], "0xC000000D");
  EXPECT_EQ(answers[2]["answered"], false);
}

TEST_F(SimEntries, SummaryPrintsARecordPerLine) {
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"load"})",
                                R"({"op":"entries","adapter":"eth0","method":1,"handles":[8192,8193]})"}),
                         {"--summary", "SCENARIO"});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_NE(run.out.find("entries  eth0     10.0.0.5 status 0x00000000 STATUS_SUCCESS method 1: 2 records\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("entry    eth0     #1 not found proto 0 0.0.0.0:0 > 0.0.0.0:8192 proxy port 0\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("entry    eth0     #2 not found proto 0 0.0.0.0:0 > 0.0.0.0:8193 proxy port 0\n"),
            std::string::npos)
      << run.out;
}

TEST_F(SimEntries, BadLinesAreRefusedWithTheirLine) {
  const struct {
    const char* line;
    const char* why;
  } bad[] = {
      {R"({"op":"entries"})", "entries needs \"adapter\" or \"address\", not both"},
      {R"({"op":"entries","adapter":"eth0","address":"10.0.0.5"})", "not both"},
      {R"({"op":"entries","adapter":"eth9"})", "adapter \"eth9\" was never bound"},
      {R"({"op":"entries","adapter":"eth1"})", "adapter \"eth1\" has no address to query by"},
      {R"({"op":"entries","address":"10.0.0"})", "\"address\""},
      {R"({"op":"entries","address":"10.0.0.5","method":"sideways"})", "\"method\""},
      {R"({"op":"entries","address":"10.0.0.5","handles":[65536]})", "\"handles\""},
      {R"({"op":"entries","address":"10.0.0.5","color":"red"})", "\"color\""},
  };
  for (const auto& b : bad) {
    const SimRun run = Run(Lines({kQuietFlags, kBindEth0, kNoAddress, R"({"op":"load"})", b.line}));
    EXPECT_EQ(run.exit, 2) << b.line;
    EXPECT_TRUE(run.err.starts_with("vyraim-sim: line 5: ")) << b.line << ": " << run.err;
    EXPECT_NE(run.err.find(b.why), std::string::npos) << b.line << ": " << run.err;
    EXPECT_TRUE(run.Of("ioctl").empty()) << b.line;
  }
}

}  // namespace
}  // namespace sim_test
