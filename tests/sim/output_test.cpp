// The readable summary and the debug echo, against the JSON lines of the
// same run.
#include "frames/build.h"
#include "frames/check.h"
#include "sim_run.h"

namespace sim_test {
namespace {

using SimOutput = SimTest;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Scenario() {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = {10, 0, 0, 1};
  fields.transport = frames::TcpFields{40000, 80, 1, 0, 0x02, 65535, 0, {}, {}};
  const frames::Bytes good = frames::Build(fields);
  frames::Bytes bad = good;
  bad[14 + 10] ^= 0xFF;  // the IPv4 checksum
  return Lines({
      kQuietFlags,
      kBindEth0,
      R"({"op":"load"})",
      R"({"op":"send","adapter":"eth0","frame":")" + Hex(good) + "\"}",
      R"({"op":"send","adapter":"eth0","frame":")" + Hex(bad) + "\"}",
      R"({"op":"unload"})",
  });
}

TEST_F(SimOutput, TheSummaryHasOneReadableLinePerEventWithChecksumVerdicts) {
  const SimRun json = Run(Scenario());
  const SimRun summary = Run(Scenario(), {"--summary", "SCENARIO"});
  ASSERT_EQ(summary.exit, 0) << summary.err;
  const std::vector<std::string> lines = SplitLines(summary.out);
  ASSERT_EQ(lines.size(), json.events.size());
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_NE(lines[i].find(json.events[i]["ev"].get<std::string>()), std::string::npos) << lines[i];
  }
  std::vector<std::string> sends;
  for (const std::string& line : lines) {
    if (line.find(" send ") != std::string::npos) sends.push_back(line);
  }
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_NE(sends[0].find("eth0     #1 pass: 02:00:00:00:00:01 > ff:ff:ff:ff:ff:ff IPv4 10.0.0.5 > 10.0.0.1"),
            std::string::npos)
      << sends[0];
  EXPECT_NE(sends[0].find("ip-csum ok, TCP 40000 > 80 [S] seq 1 ack 0 win 65535 tcp-csum ok"), std::string::npos)
      << sends[0];
  EXPECT_NE(sends[1].find("#2 pass:"), std::string::npos) << sends[1];
  EXPECT_NE(sends[1].find("ip-csum BAD"), std::string::npos) << sends[1];
  EXPECT_NE(summary.out.find("dbg      -        PluginUnload()\n"), std::string::npos);
}

TEST_F(SimOutput, EchoDebugCopiesEachPrintToStandardErrorAsPrinted) {
  const SimRun plain = Run(Scenario());
  const SimRun echoed = Run(Scenario(), {"--echo-debug", "SCENARIO"});
  ASSERT_EQ(echoed.exit, 0) << echoed.err;
  EXPECT_EQ(echoed.out, plain.out);
  std::string texts;
  for (const std::string& text : plain.Debug()) texts += text;
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(echoed.err, texts);
}

// Each example runs to its end, every frame the plug-in hands up or sends
// carries checksums that the decoder accepts, and the host and the ledger
// see no fault.
TEST_F(SimOutput, EveryExampleRunsAndChecksItsFrames) {
  size_t examples = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VYRAIM_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".jsonl") continue;
    examples++;
    SCOPED_TRACE(entry.path().filename().string());
    const SimRun summary = Run("", {"--summary", "--pcap", Path("out"), entry.path().string()});
    EXPECT_EQ(summary.exit, 0) << summary.err;
    const SimRun run = Run("", {entry.path().string()});
    EXPECT_EQ(run.exit, 0) << run.err;
    for (const Json& e : run.events) {
      if (e["ev"] == "up" || e["ev"] == "wire") {
        const frames::Bytes frame = *frames::ParseHex(e["frame"].get<std::string>(), nullptr);
        const frames::check::Mismatches wrong = frames::check::Differences(frame, frames::check::ChecksumsValid());
        EXPECT_TRUE(wrong.empty()) << e.dump() << ": " << wrong.front();
      }
      if (e["ev"] == "stats") {
        EXPECT_EQ(e["host_faults"], 0) << e.dump();
        EXPECT_EQ(e["ledger_faults"], 0) << e.dump();
      }
    }
  }
  EXPECT_GT(examples, 0u);
}

// The runner's README shows the connection example's summary as it runs.
TEST_F(SimOutput, TheReadmeShowsTheConnectionExampleAsItRuns) {
  const std::filesystem::path examples = VYRAIM_EXAMPLES_DIR;
  const std::string readme = Slurp((examples.parent_path() / "tools/vyraim-sim/README.md").string());
  const std::string open = "<!-- tcp_connection summary -->\n```\n";
  const size_t start = readme.find(open);
  ASSERT_NE(start, std::string::npos);
  const size_t end = readme.find("```\n<!-- end -->", start);
  ASSERT_NE(end, std::string::npos);
  const SimRun run = Run("", {"--summary", (examples / "tcp_connection.jsonl").string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(readme.substr(start + open.size(), end - start - open.size()), run.out);
}

}  // namespace
}  // namespace sim_test
