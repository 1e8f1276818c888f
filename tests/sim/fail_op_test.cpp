// The fail op: which call it refuses, how the aims count, and how a run
// goes on after a failure it aimed.
#include <set>

#include "sim_run.h"

namespace sim_test {
namespace {

using SimFail = SimTest;

const std::string kKey = R"({"op":"ioctl","code":"0xDADA2011","in":"6167656e742d6b65792d303132333435","out_len":0})";
const std::string kDnsTable =
    R"({"op":"table","filter_port":9000,"control_port":9001,"agent_ip":"172.16.0.1","agent_mac":"02:00:00:00:00:aa",)"
    R"("rows":[{"subnet":"192.168.1.0/24","proto":"udp","port":53,"flags":["port"]}]})";

std::string Query(int sport) {
  return R"({"op":"send","adapter":"eth0","frame":{"src":"02:00:00:00:00:01","dst":"02:00:00:00:00:fe",)"
         R"("ipv4":{"src":"10.0.0.5","dst":"192.168.1.53"},"udp":{"sport":)" +
         std::to_string(sport) + R"(,"dport":53}}})";
}

uint64_t Calls(const SimRun& run, const std::string& ground, const std::string& name) {
  return run.Of("calls").at(0)[ground][name].get<uint64_t>();
}

TEST_F(SimFail, TheAimCountsCallsFromItsLineAndRefusesTheOnesAfter) {
  const std::vector<std::string> start = {kQuietFlags, kBindEth0, R"({"op":"load"})", kKey, kDnsTable, Query(1000)};
  const SimRun first = Run(Lines(start), {"--calls", "SCENARIO"});
  std::vector<std::string> lines = start;
  lines.push_back(Query(1001));
  const SimRun second = Run(Lines(lines), {"--calls", "SCENARIO"});
  ASSERT_EQ(second.exit, 0) << second.err;
  const uint64_t perQuery = Calls(second, "host", "AllocatePacket") - Calls(first, "host", "AllocatePacket");
  ASSERT_GT(perQuery, 0u);
  // Aimed past the next query's calls: the first of the one after is refused.
  lines = start;
  lines.push_back(R"({"op":"fail","host":"AllocatePacket","after":)" + std::to_string(perQuery) + R"(,"count":1})");
  lines.push_back(Query(1001));
  lines.push_back(Query(1002));
  lines.push_back(Query(1003));
  const SimRun run = Run(Lines(lines), {"--calls", "SCENARIO"});
  ASSERT_EQ(run.exit, 0) << run.err;
  ASSERT_EQ(run.Of("fail").size(), 1u);
  const Json fail = run.Of("fail")[0];
  EXPECT_EQ(fail["host"], "AllocatePacket");
  EXPECT_EQ(fail["line"], 9);
  EXPECT_EQ(fail["status"], "0xE1230005");
  EXPECT_EQ(fail["call"], Calls(second, "host", "AllocatePacket") + 1);
  const std::vector<Json> sends = run.Of("send");
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[3]["outcome"], sends[1]["outcome"]);  // the aim is spent
  EXPECT_TRUE(run.Of("totals")[0]["pools_whole"].get<bool>());

  // Count 0 takes the aim away; an "after" with it is warned about.
  lines = start;
  lines.push_back(R"({"op":"fail","host":"AllocatePacket"})");
  lines.push_back(R"({"op":"fail","host":"AllocatePacket","after":2,"count":0})");
  lines.push_back(Query(1001));
  const SimRun cleared = Run(Lines(lines));
  EXPECT_EQ(cleared.exit, 0);
  EXPECT_TRUE(cleared.Of("fail").empty());
  EXPECT_EQ(cleared.err, "vyraim-sim: line 8: warning: after 2 aims at nothing: count 0 takes the aim away\n");
}

TEST_F(SimFail, AnyAllocationCountsTheKindsTogetherAndNamesEachCallByItsOwn) {
  const std::vector<std::string> load = {kQuietFlags, kBindEth0, R"({"op":"load"})"};
  const SimRun plain = Run(Lines(load), {"--calls", "SCENARIO"});
  ASSERT_EQ(plain.exit, 0);
  const uint64_t ndis = Calls(plain, "allocation", "ndis");
  const uint64_t host = Calls(plain, "allocation", "host");
  ASSERT_EQ(Calls(plain, "host", "AllocateMemory"), host);
  ASSERT_GT(ndis, 0u);
  ASSERT_GT(host, 0u);
  std::set<std::string> named;
  for (uint64_t after = 0; after < ndis + host; after++) {
    std::vector<std::string> lines = {R"({"op":"fail","allocation":"any","after":)" + std::to_string(after) + "}"};
    lines.insert(lines.end(), load.begin(), load.end());
    lines.push_back(R"({"op":"unload"})");
    lines.push_back(R"({"op":"expect","ledger":"whole"})");
    const SimRun run = Run(Lines(lines));
    ASSERT_EQ(run.Of("fail").size(), 1u) << after;
    const Json fail = run.Of("fail")[0];
    named.insert(fail.contains("allocation") ? "ndis " + fail["call"].dump() : "host " + fail["call"].dump());
    EXPECT_TRUE(run.Of("totals")[0]["ledger_whole"].get<bool>()) << after << ": " << run.err;
  }
  // Each allocation of either kind was refused once.
  EXPECT_EQ(named.size(), ndis + host);
}

TEST_F(SimFail, AfterAnAimedFailureTheRunGoesOnAndTellsWhatItCouldNotDo) {
  const std::string scenario = Lines({R"({"op":"fail","allocation":"ndis"})", kQuietFlags, kBindEth0,
                                      R"({"op":"load"})", R"({"op":"expect","status":"STATUS_SUCCESS"})",
                                      R"({"op":"unload"})", R"({"op":"stats"})"});
  const SimRun run = Run(scenario);
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.Of("load")[0]["status"], "0x00000000");
  EXPECT_NE(run.err.find("vyraim-sim: line 6: passed over after an aimed failure: the plug-in is not loaded\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.Of("stats").size(), 1u);  // the line after ran
  EXPECT_TRUE(run.Of("totals")[0]["ledger_whole"].get<bool>());
  // Without the aim the same unload is a line that cannot run.
  const SimRun unaimed = Run(Lines({kQuietFlags, R"({"op":"unload"})", R"({"op":"stats"})"}));
  EXPECT_EQ(unaimed.exit, 2);
  EXPECT_TRUE(unaimed.Of("stats").empty());
}

}  // namespace
}  // namespace sim_test
