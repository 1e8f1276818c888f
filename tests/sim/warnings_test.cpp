// Values that are well-formed but plainly wrong are warned about on standard
// error; the line still runs as written and the exit status is untouched,
// with --check as without.
#include "sim_run.h"

namespace sim_test {
namespace {

using SimWarnings = SimTest;

std::string Table(const std::string& fields) {
  return R"({"op":"table","filter_port":9000,"control_port":9001,"agent_ip":"172.16.0.1")" + fields + "}";
}

TEST_F(SimWarnings, EachPlainlyWrongValueIsWarnedAboutAndTheLineRuns) {
  struct Case {
    std::string line;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {Table(R"(,"rows":[{"subnet":"10.0.0.0/8"},{"subnet":"10.1.2.3/8"}])"),
       "rows[1]: subnet 10.1.2.3/8 has host bits set (10.0.0.0/8 is meant?)"},
      {Table(R"(,"rows":[{"subnet":"1.2.3.4/0"}])"), "subnet 1.2.3.4/0 has host bits set (0.0.0.0/0 is meant?)"},
      {Table(R"(,"rows":[{"range":"10.0.0.9-10.0.0.1"}])"),
       "rows[0]: range 10.0.0.9-10.0.0.1 has its ends reversed and holds no address (10.0.0.1-10.0.0.9 is meant?)"},
      {Table(R"(,"rows":[{"excluded_range":"10.0.1.0-10.0.0.255"}])"),
       "rows[0]: excluded_range 10.0.1.0-10.0.0.255 has its ends reversed"},
      {Table(R"(,"reset_unknown":true)"), "reset_unknown has no row to carry it"},
      {Table(R"(,"keep_state":true,"rows":[])"), "keep_state has no row to carry it"},
      {R"({"op":"ioctl","code":"0xDADA2000","out_len":16})",
       "ioctl code 0xDADA2000 is none of the device's: function 0x800 takes method 2 (OUT_DIRECT), not 0 (BUFFERED)"},
      {R"({"op":"ioctl","code":"0xDADA2007"})", "function 0x801 takes method 2 (OUT_DIRECT) or 1 (IN_DIRECT), not 3"},
      {R"({"op":"ioctl","code":"0xDADA2019"})", "ioctl code 0xDADA2019 is none of the device's: function 0x806 has no request"},
      {R"({"op":"ioctl","code":"0xDADA2042"})", "function 0x810 is outside 0x800-0x80F"},
      {R"({"op":"ioctl","code":3671793666})", "ioctl code 0xDADB2002 is none of the device's: its device type is 0xDADB, not 0xDADA"},
      // Clean lines: the options with a row, ranges in order, a host, the
      // access bits (which the device ignores).
      {Table(R"(,"reset_unknown":true,"keep_state":true,"rows":[{"subnet":"10.2.0.0/16"},{"subnet":"10.9.9.9"},)"
             R"({"range":"10.0.0.1-10.0.0.1"},{"excluded_range":"10.0.0.1-10.0.0.9"},{"host":"10.1.2.3"}])"),
       ""},
      {R"({"op":"ioctl","code":"0xDADAE002","out_len":64})", ""},
      {R"({"op":"ioctl","code":"0xDADA2005"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string scenario = Lines({kQuietFlags, kBindEth0, R"({"op":"load"})", c.line});
    const SimRun run = Run(scenario);
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.Of("ioctl").size(), 1u);  // the line ran
    const SimRun check = Run(scenario, {"--check", "SCENARIO"});
    EXPECT_EQ(check.exit, 0) << check.err;
    EXPECT_EQ(check.out, "");
    for (const SimRun* each : {&run, &check}) {
      if (c.warning.empty()) {
        EXPECT_EQ(each->err, "");
      } else {
        EXPECT_TRUE(each->err.starts_with("vyraim-sim: line 4: warning: ")) << each->err;
        EXPECT_NE(each->err.find(c.warning), std::string::npos) << each->err;
      }
    }
  }
}

// A warning leaves a failing run's status as it was.
TEST_F(SimWarnings, AWarningDoesNotChangeTheExitStatus) {
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"load"})", R"({"op":"ioctl","code":"0xDADA2019"})",
                                R"({"op":"expect","status":"STATUS_SUCCESS"})", R"({"op":"send"})"}));
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("line 4: warning: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("line 5: expected status STATUS_SUCCESS, got STATUS_INVALID_PARAMETER"), std::string::npos)
      << run.err;
  const SimRun check = Run(Lines({R"({"op":"ioctl","code":"0xDADA2019"})", R"({"op":"send"})"}), {"--check", "SCENARIO"});
  EXPECT_EQ(check.exit, 2);
  EXPECT_NE(check.err.find("line 1: warning: "), std::string::npos) << check.err;
  EXPECT_NE(check.err.find("line 2: send lacks \"adapter\""), std::string::npos) << check.err;
}

}  // namespace
}  // namespace sim_test
