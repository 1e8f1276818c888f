// Control requests: status, information and the whole output buffer, and
// the handle that the requests go through.
#include "sim_run.h"

namespace sim_test {
namespace {

using SimIoctl = SimTest;

TEST_F(SimIoctl, PrintsTheStatusInformationAndTheWholeOutputBuffer) {
  struct Case {
    const char* why;
    std::string line;
    std::string code, status, out;
    uint64_t info;
  };
  const Case cases[] = {
      {"the debug flags request with its four bytes",
       R"({"op":"ioctl","code":"0xDADA2021","in":"07 00 00 00","out_len":0})", "0xDADA2021", "0x00000000", "", 0},
      {"the same request a byte short", R"({"op":"ioctl","code":"0xDADA2021","in":"07","out_len":0})",
       "0xDADA2021", "0xC0000023", "", 0},
      // The buffer comes back as the plug-in left it: the fill shows it untouched.
      {"a known function by the wrong method",
       R"({"op":"ioctl","code":"0xDADA2000","in":"","out_len":4,"out_fill":"a5"})", "0xDADA2000", "0xC000000D",
       "a5a5a5a5", 4},
      {"a number for the code, zeros by default", R"({"op":"ioctl","code":3671728128,"out_len":2})",
       "0xDADA2000", "0xC000000D", "0000", 2},
  };
  for (const Case& c : cases) {
    const SimRun run = Run(Lines({kQuietFlags, R"({"op":"load"})", c.line}));
    ASSERT_EQ(run.exit, 0) << c.why << ": " << run.err;
    ASSERT_EQ(run.Of("ioctl").size(), 1u) << c.why;
    const Json ioctl = run.Of("ioctl")[0];
    EXPECT_EQ(ioctl["code"], c.code) << c.why;
    EXPECT_EQ(ioctl["status"], c.status) << c.why;
    EXPECT_EQ(ioctl["info"], c.info) << c.why;
    EXPECT_EQ(ioctl["out"], c.out) << c.why;
  }
}

TEST_F(SimIoctl, TheFlagsRequestReachesThePlugin) {
  const SimRun run = Run(Lines({kQuietFlags, R"({"op":"load"})",
                                R"({"op":"ioctl","code":"0xDADA2021","in":"07000000","out_len":0})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<std::string> debug = run.Debug();
  ASSERT_GE(debug.size(), 2u);
  EXPECT_EQ(debug[debug.size() - 2], "Old flag = 4\n");
  EXPECT_EQ(debug.back(), "New flag = 7\n");
}

TEST_F(SimIoctl, ARequestWithNoHandleOpensOneAndKeepsIt) {
  const std::string request = R"({"op":"ioctl","code":"0xDADA2000","out_len":0})";
  const SimRun run = Run(Lines({kQuietFlags, R"({"op":"load"})", request, request, R"({"op":"close"})", request}));
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.Kinds(),
            (std::vector<std::string>{"load", "open", "ioctl", "ioctl", "close", "open", "ioctl"}));
}

TEST_F(SimIoctl, WhenTheOpenFailsTheRequestHasNoHandle) {
  const SimRun run = Run(Lines({R"({"op":"ioctl","code":"0xDADA2021","in":"07000000","out_len":2,"out_fill":"5a"})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(run.Kinds(), (std::vector<std::string>{"open", "ioctl"}));
  EXPECT_EQ(run.Of("open")[0]["status"], "0xC0000034");
  EXPECT_EQ(run.Of("ioctl")[0]["status"], "0xC0000008");
  EXPECT_EQ(run.Of("ioctl")[0]["out"], "5a5a");
}

}  // namespace
}  // namespace sim_test

namespace sim_test {
namespace {

// A request with no handle open never opens one as another account than the
// scenario's: the last open's account, or the line's "as"; after a failed
// open a request fails as a program's would.
TEST_F(SimIoctl, ARequestWithNoHandleOpensAsTheAccountOfTheScenario) {
  const std::string request = R"({"op":"ioctl","code":"0xDADA2021","in":"04000000","out_len":0})";
  const std::string asAdmin = R"({"op":"ioctl","code":"0xDADA2021","in":"04000000","out_len":0,"as":"admin"})";
  const std::string asUser = R"({"op":"ioctl","code":"0xDADA2021","in":"04000000","out_len":0,"as":"user"})";
  const std::string openUser = R"({"op":"open","as":"user"})";
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    std::vector<std::string> opens;   // the status of each open event
    std::vector<std::string> ioctls;  // the status of each ioctl event
  };
  const Case cases[] = {
      {"a failed open leaves the request failing", {openUser, request, request},
       {"0xC0000022"}, {"0xC0000008", "0xC0000008"}},
      {"a request after a close opens as the last open did",
       {R"({"op":"open","as":"system"})", R"({"op":"close"})", request}, {"0x00000000", "0x00000000"}, {"0x00000000"}},
      {"a user's open is not followed by an administrator's",
       {R"({"op":"open"})", R"({"op":"close"})", openUser, request}, {"0x00000000", "0xC0000022"}, {"0xC0000008"}},
      {"\"as\" on the line opens as that account", {openUser, asAdmin}, {"0xC0000022", "0x00000000"}, {"0x00000000"}},
      {"\"as\" user on the line is refused the handle", {asUser}, {"0xC0000022"}, {"0xC0000008"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {kQuietFlags, R"({"op":"load"})"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    const SimRun run = Run(Lines(lines));
    ASSERT_EQ(run.exit, 0) << c.why << ": " << run.err;
    std::vector<std::string> opens, ioctls;
    for (const Json& e : run.Of("open")) opens.push_back(e["status"]);
    for (const Json& e : run.Of("ioctl")) ioctls.push_back(e["status"]);
    EXPECT_EQ(opens, c.opens) << c.why;
    EXPECT_EQ(ioctls, c.ioctls) << c.why;
  }
  const SimRun other = Run(Lines({kQuietFlags, R"({"op":"load"})", R"({"op":"open"})", asUser}));
  EXPECT_EQ(other.exit, 2);
  EXPECT_EQ(other.err,
            "vyraim-sim: line 4: the open handle is not one of the account of \"as\"; close it or open one as that "
            "account\n");
}

TEST_F(SimIoctl, OnlyTheSystemAndAdministratorsOpenTheControlDevice) {
  const SimRun run = Run(Lines({kQuietFlags, R"({"op":"load"})", R"({"op":"open","as":"user"})",
                                R"({"op":"open","as":"system"})", R"({"op":"open"})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> opens = run.Of("open");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0]["status"], "0xC0000022");
  EXPECT_EQ(opens[1]["status"], "0x00000000");
  EXPECT_EQ(opens[2]["status"], "0x00000000");
  const SimRun bad = Run(Lines({R"({"op":"open","as":"root"})"}));
  EXPECT_EQ(bad.exit, 2);
}

}  // namespace
}  // namespace sim_test
