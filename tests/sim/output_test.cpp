// The readable summary and the debug echo, against the JSON lines of the
// same run.
#include "frames/build.h"
#include "frames/check.h"
#include "sim_run.h"

namespace sim_test {
namespace {

using SimOutput = SimTest;

// getline() drops each newline and gives nothing after the last one, so "a\nb\n" makes two lines,
// not three. The summary test relies on that when it sets the number of lines against the number
// of events.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sends one SYN twice, the second time with a damaged IPv4 header checksum. Both go in as raw hex,
// so the damaged byte reaches the runner as written. eth.dst is left at its default, which the
// summary shows as ff:ff:ff:ff:ff:ff.
std::string Scenario() {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = {10, 0, 0, 1};
  fields.transport = frames::TcpFields{40000, 80, 1, 0, 0x02, 65535, 0, {}, {}};
  const frames::Bytes good = frames::Build(fields);
  frames::Bytes bad = good;
  // Byte 24: 14 bytes of Ethernet header, then offset 10 in the IPv4 header, the checksum's high
  // byte. Flipping its eight bits cannot give another valid sum. The TCP checksum does not cover
  // this field and stays right.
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
  // Must stop here on a mismatch, since the loop below uses one index for both lists.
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
  // The damaged frame is numbered and passed like the first; its bad checksum is reported, not
  // acted on.
  EXPECT_NE(sends[1].find("ip-csum BAD"), std::string::npos) << sends[1];
  EXPECT_NE(summary.out.find("dbg      -        PluginUnload()\n"), std::string::npos);
}

TEST_F(SimOutput, EchoDebugCopiesEachPrintToStandardErrorAsPrinted) {
  const SimRun plain = Run(Scenario());
  const SimRun echoed = Run(Scenario(), {"--echo-debug", "SCENARIO"});
  ASSERT_EQ(echoed.exit, 0) << echoed.err;
  EXPECT_EQ(echoed.out, plain.out);
  std::string texts;
  // Each text still has its own newline, so plain joining gives the stream as echoed.
  for (const std::string& text : plain.Debug()) texts += text;
  // Two empty strings would compare equal below and prove nothing.
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(echoed.err, texts);
}

// A sent frame's event reads what the plug-in makes of it: a fragment's
// place, the packet a TunnelPort datagram wraps, a probe answer's flags.
TEST_F(SimOutput, ASendEventSpellsOutFragmentsWrappedPacketsAndProbeAnswers) {
  const std::string table =
      R"({"op":"table","filter_port":9000,"control_port":9001,"tunnel_port":9003,"agent_ip":"172.16.0.1",)"
      R"("agent_mac":"02:00:00:00:00:aa","rows":[]})";
  // One scenario line and what its send event must hold: the field named by key, equal to want,
  // and text somewhere in the summary. A null want asks for the field's presence alone, as in the
  // probe case.
  struct Case {
    const char* why;
    std::string line;
    std::string key;
    Json want;
    std::string text;
  };
  // The wrapped packet's total length 0x1c is 28, 20 bytes of IPv4 header and 8 of ICMP, hence
  // "len 28" and "0 bytes" in the text. The first fragment carries 12 bytes of UDP, while its
  // length field says 48 for the whole datagram.
  const Case cases[] = {
      {"a first fragment: offset 0 and More Fragments",
       R"({"op":"send","adapter":"eth0","frame":{"ipv4":{"src":"10.0.0.5","dst":"10.3.0.9","id":77,"mf":true},)"
       R"("udp":{"sport":5000,"dport":5001,"length":48},"payload":"41424344"}})",
       "fragment", Json::parse(R"({"id":77,"offset":0,"more_fragments":true})"), " MF frag-offset 0 ip-csum ok"},
      {"the last fragment",
       R"({"op":"send","adapter":"eth0","frame":{"ipv4":{"src":"10.0.0.5","dst":"10.3.0.9","id":77,"offset":40,"proto":17},"payload":"41424344"}})",
       "fragment", Json::parse(R"({"id":77,"offset":40,"more_fragments":false})"), " frag-offset 40 ip-csum ok"},
      {"the agent's reply from TunnelPort",
       R"({"op":"agent","adapter":"eth0","tunnel":{"ipv4":{"src":"10.2.3.4","dst":"10.0.0.5"},"icmp":{"type":0,"id":7,"seq":1}}})",
       "wrapped",
       Json::parse(R"({"direction":"from_agent","header":"0000010000000000","header_protocol":1,"header_icmp_type":0,)"
                   R"("packet":"4500001c00000000400163d70a0203040a0000050000fff700070001","src":"10.2.3.4",)"
                   R"("dst":"10.0.0.5","protocol":1,"icmp":{"type":0,"code":0,"id":7,"seq":1}})"),
       " | wrapped from agent (tunnel icmp type 0): IPv4 10.2.3.4 > 10.0.0.5 ttl 64 id 0 len 28 ip-csum ok, ICMP "
       "echo reply code 0 id 7 seq 1 icmp-csum ok, 0 bytes"},
      {"a probe answer", R"({"op":"agent","adapter":"eth0","probe":"10.1.2.3","answer":"forward"})", "control",
       Json{}, " | control from agent: arp_probe target 10.1.2.3 flags answer|forward => forward"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The case's line comes last, after the load and the table, so the ports and the agent's
    // address are set when its frame is decoded.
    const std::string scenario = Lines({kQuietFlags, kBindEth0, R"({"op":"load"})", table, c.line});
    const SimRun json = Run(scenario);
    ASSERT_EQ(json.exit, 0) << json.err;
    const Json send = json.Of("send").at(0);
    ASSERT_TRUE(send.contains(c.key)) << send.dump();
    if (!c.want.is_null()) {
      EXPECT_EQ(send[c.key], c.want);
    }
    const SimRun summary = Run(scenario, {"--summary", "SCENARIO"});
    EXPECT_NE(summary.out.find(c.text), std::string::npos) << summary.out;
  }
}

// Each example runs to its end, every frame the plug-in hands up or sends
// carries checksums that the decoder accepts, and the host and the ledger
// see no fault.
TEST_F(SimOutput, EveryExampleRunsAndChecksItsFrames) {
  // Counted so that a directory without examples fails at the end instead of passing with no check
  // made.
  size_t examples = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VYRAIM_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".jsonl") continue;
    examples++;
    SCOPED_TRACE(entry.path().filename().string());
    const SimRun summary = Run("", {"--summary", "--pcap", Path("out"), entry.path().string()});
    EXPECT_EQ(summary.exit, 0) << summary.err;
    const SimRun run = Run("", {entry.path().string()});
    EXPECT_EQ(run.exit, 0) << run.err;
    std::vector<frames::Bytes> handedOver;
    for (const Json& e : run.events) {
      if (e["ev"] == "up" || e["ev"] == "wire") {
        const frames::Bytes frame = *frames::ParseHex(e["frame"].get<std::string>(), nullptr);
        const frames::check::Mismatches wrong = frames::check::Differences(frame, frames::check::ChecksumsValid());
        // The message is evaluated on failure alone, so front() is not called on an empty list.
        EXPECT_TRUE(wrong.empty()) << e.dump() << ": " << wrong.front();
        handedOver.push_back(frame);
      }
      if (e["ev"] == "stats") {
        EXPECT_EQ(e["host_faults"], 0) << e.dump();
        EXPECT_EQ(e["ledger_faults"], 0) << e.dump();
      }
    }
    // A fragment's transport checksum, over the datagram it is part of.
    const frames::check::Reassembled fragments = frames::check::CheckReassembled(handedOver);
    EXPECT_TRUE(fragments.wrong.empty()) << fragments.wrong.front();
    // An exact count, so that this example cannot pass with no datagram put together.
    if (entry.path().filename() == "fragments.jsonl") {
      EXPECT_EQ(fragments.whole, 1u);
    }
  }
  EXPECT_GT(examples, 0u);
}

// The runner's README shows examples as they run: each block between
// "<!-- NAME summary -->" and "<!-- end -->" is the summary of
// examples/NAME.jsonl (scripts/readme-examples.sh writes them).
TEST_F(SimOutput, TheReadmeShowsEachExampleAsItRuns) {
  // The README is found from the parent of the examples directory, so the macro must carry no
  // trailing slash: parent_path() would then give the directory itself.
  const std::filesystem::path examples = VYRAIM_EXAMPLES_DIR;
  const std::string readme = Slurp((examples.parent_path() / "tools/vyraim-sim/README.md").string());
  std::vector<std::string> shown;
  for (size_t at = 0; (at = readme.find("<!-- ", at)) != std::string::npos;) {
    const size_t name = at + 5;
    const size_t tail = readme.find(" summary -->\n```\n", name);
    // Moved past the marker before the checks, or the continue below would find the same marker
    // again without end.
    at = name;
    // The tail may belong to a later block: after an end marker, find() reaches the next block's
    // tail. A newline before the tail shows that it is not on this marker's line.
    if (tail == std::string::npos || readme.find('\n', name) < tail) continue;
    const std::string example = readme.substr(name, tail - name);
    const size_t start = tail + std::string(" summary -->\n```\n").size();
    // The closing fence must be followed at once by the end marker. The text before it keeps its
    // last newline, as the runner's output does.
    const size_t end = readme.find("```\n<!-- end -->", start);
    ASSERT_NE(end, std::string::npos) << example;
    shown.push_back(example);
    const SimRun run = Run("", {"--summary", (examples / (example + ".jsonl")).string()});
    ASSERT_EQ(run.exit, 0) << example << ": " << run.err;
    EXPECT_EQ(readme.substr(start, end - start), run.out) << example << ": run scripts/readme-examples.sh";
  }
  // If the marker format changed, the loop would find no block and compare nothing, so one known
  // example must have been seen.
  EXPECT_NE(std::find(shown.begin(), shown.end(), "tcp_connection"), shown.end());
}

}  // namespace
}  // namespace sim_test
