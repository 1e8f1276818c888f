// Load, unload, the host's and the kernel's settings, status events and the
// control device's handles, as the tool prints them.
#include <algorithm>

#include "sim_run.h"

namespace sim_test {
namespace {

using SimLifecycle = SimTest;

size_t IndexOf(const std::vector<Json>& events, const std::string& ev, const std::string& text = "") {
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i]["ev"] == ev && (text.empty() || events[i].value("text", "") == text)) return i;
  }
  return SIZE_MAX;
}

TEST_F(SimLifecycle, LoadAndUnloadWithTwoBindingsPrintTheDebugLinesInOrderAndLeaveNothing) {
  const SimRun run = Run(Lines({
      kQuietFlags,
      kBindEth0,
      R"({"op":"bind","adapter":"wlan0","mac":"02:00:00:00:00:02","ips":[],"media":"disconnected"})",
      R"({"op":"load"})",
      R"({"op":"unload"})",
      R"({"op":"stats"})",
  }));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<std::string> debug = run.Debug();
  ASSERT_FALSE(debug.empty());
  // Each print is one event, its newline kept.
  EXPECT_EQ(debug.front(), "-->ReadSettings Reg Key Open RC==0x0\n");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "ReadSettings: DbgFlags 4 type==4\n"), debug.end());

  const std::vector<Json>& events = run.events;
  const size_t load = IndexOf(events, "load");
  const size_t unload = IndexOf(events, "unload");
  ASSERT_LT(load, events.size());
  ASSERT_LT(unload, events.size());
  EXPECT_EQ(events[load]["status"], "0x00000000");
  EXPECT_LT(IndexOf(events, "dbg", "PluginDeviceCreated()\n"), load);
  EXPECT_GT(IndexOf(events, "dbg", "PluginUnload()\n"), load);
  EXPECT_LT(IndexOf(events, "dbg", "PluginUnload - end\n"), unload);
  // Bindings there at load raise no events; the unload waits on the clock.
  EXPECT_TRUE(run.Of("event").empty());
  EXPECT_EQ(events[load]["t"], 0.0);
  EXPECT_EQ(events[unload]["t"], 6.0);

  const Json stats = run.Of("stats").at(0);
  for (const char* field : {"handed_over", "held", "packets_alive", "buffers_alive", "host_memory_blocks",
                            "ledger_blocks", "timers_armed", "host_faults", "ledger_faults"}) {
    EXPECT_EQ(stats[field], 0) << field;
  }
}

TEST_F(SimLifecycle, SettingsBeforeLoadReachThePlugin) {
  struct Case {
    const char* why;
    std::vector<std::string> before;
    std::string status;      // of the load
    std::string debugLine;   // printed during it, when not empty
  };
  const Case cases[] = {
      {"no Parameters key by default", {}, "0x00000000", "-->ReadSettings Reg Key Open RC==0xC0000034\n"},
      {"the key alone", {R"({"op":"registry","key":"present"})"}, "0x00000000",
       "ReadSettings: DbgFlags read error C0000034\n"},
      {"a dotted quad is stored as its four bytes",
       {kQuietFlags, R"({"op":"registry","value":"IPSourceForce","data":"10.1.1.1"})"}, "0x00000000",
       "ReadSettings IPSourceForce 101010A\n"},
      {"a number is stored little-endian",
       {kQuietFlags, R"({"op":"registry","value":"IPSourceForce","data":"0x0A0B0C0D"})"}, "0x00000000",
       "ReadSettings IPSourceForce A0B0C0D\n"},
      {"no host device", {kQuietFlags, R"({"op":"host","present":false})"}, "0xC0000001", ""},
      {"a host reply without a host block", {kQuietFlags, R"({"op":"host","reply":"bad"})"}, "0xC0000001", ""},
      {"the host back again",
       {kQuietFlags, R"({"op":"host","present":false})", R"({"op":"host","present":true})"}, "0x00000000", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = c.before;
    lines.push_back(R"({"op":"load"})");
    const SimRun run = Run(Lines(lines));
    ASSERT_EQ(run.exit, 0) << c.why << ": " << run.err;
    ASSERT_EQ(run.Of("load").size(), 1u) << c.why;
    EXPECT_EQ(run.Of("load")[0]["status"], c.status) << c.why;
    if (!c.debugLine.empty()) {
      const std::vector<std::string> debug = run.Debug();
      EXPECT_NE(std::find(debug.begin(), debug.end(), c.debugLine), debug.end()) << c.why;
    }
  }
}

TEST_F(SimLifecycle, EveryStatusEventTheHostRaisesAfterLoadIsPrinted) {
  const SimRun run = Run(Lines({
      kQuietFlags,
      kBindEth0,
      R"({"op":"event","adapter":"eth0","code":"0x4001000C"})",  // before load: nobody to tell
      R"({"op":"load"})",
      R"({"op":"bind","adapter":"eth1","mac":"02:00:00:00:00:03","ips":["10.0.1.5"]})",
      R"({"op":"event","adapter":"eth0","code":"0x4001000C"})",
      R"({"op":"address","adapter":"eth1","ips":["10.0.1.6","10.0.1.7"]})",
      R"({"op":"unbind","adapter":"eth1"})",
  }));
  ASSERT_EQ(run.exit, 0) << run.err;
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Json& e : run.Of("event")) seen.emplace_back(e["adapter"], e["code"]);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"eth1", "0x01230001"}, {"eth0", "0x4001000C"}, {"eth1", "0x01230021"}, {"eth1", "0x01230002"}};
  EXPECT_EQ(seen, want);
}

TEST_F(SimLifecycle, OpenAndCloseGoThroughTheDosName) {
  const SimRun run = Run(Lines({
      kQuietFlags,
      R"({"op":"open"})",  // nothing loaded: no such name
      R"({"op":"load"})",
      R"({"op":"open"})",
      R"({"op":"close"})",
  }));
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.Kinds(), (std::vector<std::string>{"open", "load", "open", "close"}));
  ASSERT_EQ(run.Of("open").size(), 2u);
  EXPECT_EQ(run.Of("open")[0]["status"], "0xC0000034");
  EXPECT_EQ(run.Of("open")[1]["status"], "0x00000000");
  EXPECT_EQ(run.Of("close")[0]["status"], "0x00000000");
}

TEST_F(SimLifecycle, TheClockSetsAndAdvancesTheTimes) {
  const SimRun run = Run(Lines({
      R"({"op":"clock","seconds":100})",
      R"({"op":"stats"})",
      R"({"op":"advance","seconds":0.25})",
      R"({"op":"stats"})",
      R"({"op":"clock","seconds":100.25})",  // where it is already: allowed
      R"({"op":"stats"})",
  }));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> stats = run.Of("stats");
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0]["t"], 100.0);
  EXPECT_EQ(stats[1]["t"], 100.25);
  EXPECT_EQ(stats[2]["t"], 100.25);
}

}  // namespace
}  // namespace sim_test
