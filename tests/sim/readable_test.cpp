// What a person reads off a run: statuses and status events by name, the
// decode of each sent frame as fields, debug text without its newline, and
// the totals line every run ends with.
#include "sim_run.h"

namespace sim_test {
namespace {

using SimReadable = SimTest;

// The name must stand with two spaces before it and one after, as in its column of the summary, so
// "open" does not match a longer word that begins with it.
std::vector<std::string> SummaryLines(const std::string& text, const std::string& ev) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("  " + ev + " ") != std::string::npos) found.push_back(line);
  }
  return found;
}

// Each status is named beside its number, in JSON and in the summary; a
// value without a name keeps the number alone.
TEST_F(SimReadable, StatusesAndStatusEventsAreNamedBesideTheirNumber) {
  // The first open comes before the load and fails with 0xC0000034; the second, after it,
  // succeeds. Of the three event codes two have names and 0x40010077 has none.
  const std::string scenario = Lines({
      kQuietFlags,
      kBindEth0,
      R"({"op":"open"})",  // no device yet
      R"({"op":"load"})",
      R"({"op":"open"})",
      R"({"op":"ioctl","code":"0xDADA2011","in":"00","out_len":0})",
      R"({"op":"event","adapter":"eth0","code":"0x4001000C"})",
      R"({"op":"event","adapter":"eth0","code":"0x4001000B"})",
      R"({"op":"event","adapter":"eth0","code":"0x40010077"})",
  });
  const SimRun json = Run(scenario);
  ASSERT_EQ(json.exit, 0) << json.err;
  const std::vector<Json> opens = json.Of("open");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0]["status"], "0xC0000034");
  EXPECT_EQ(opens[0]["status_name"], "STATUS_OBJECT_NAME_NOT_FOUND");
  EXPECT_EQ(opens[1]["status_name"], "STATUS_SUCCESS");
  EXPECT_EQ(json.Of("load").at(0)["status_name"], "STATUS_SUCCESS");
  const Json ioctl = json.Of("ioctl").at(0);
  ASSERT_TRUE(ioctl.contains("status_name")) << ioctl.dump();
  // Which refusal it is stays open here; the summary below must show the number and the name that
  // this run gave.
  EXPECT_NE(ioctl["status"], "0x00000000") << "a one-byte key is refused";
  const std::vector<Json> events = json.Of("event");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["code_name"], "NDIS_STATUS_MEDIA_DISCONNECT");
  EXPECT_EQ(events[1]["code_name"], "NDIS_STATUS_MEDIA_CONNECT");
  // No name means no field, not an empty one.
  EXPECT_FALSE(events[2].contains("code_name")) << events[2].dump();

  const SimRun summary = Run(scenario, {"--summary", "SCENARIO"});
  ASSERT_EQ(summary.exit, 0) << summary.err;
  const std::vector<std::string> openLines = SummaryLines(summary.out, "open");
  ASSERT_EQ(openLines.size(), 2u);
  EXPECT_NE(openLines[0].find("status 0xC0000034 STATUS_OBJECT_NAME_NOT_FOUND"), std::string::npos) << openLines[0];
  const std::string ioctlLine = SummaryLines(summary.out, "ioctl").at(0);
  // Built from the JSON run's own values, so the two forms must agree. The closing "info" shows
  // that the name stands between the status and the next field.
  const std::string named = "status " + ioctl["status"].get<std::string>() + " " +
                            ioctl["status_name"].get<std::string>() + " info";
  EXPECT_NE(ioctlLine.find(named), std::string::npos) << ioctlLine;
  const std::vector<std::string> eventLines = SummaryLines(summary.out, "event");
  ASSERT_EQ(eventLines.size(), 3u);
  EXPECT_TRUE(eventLines[0].ends_with("eth0     0x4001000C NDIS_STATUS_MEDIA_DISCONNECT")) << eventLines[0];
  // ends_with also shows that nothing follows: a code without a name must end the line with its
  // number.
  EXPECT_TRUE(eventLines[2].ends_with("eth0     0x40010077")) << eventLines[2];
}

// jq can select a send on its addresses, ports and protocol, and find the
// scenario line that made it.
TEST_F(SimReadable, ASendCarriesItsDecodeAndItsScenarioLine) {
  // One frame as a scenario gives it, and the decode fields it must produce. want is a subset:
  // fields it leaves out are not checked, apart from sport below.
  struct Case {
    const char* why;
    std::string frame;
    Json want;  // fields of "decode"
  };
  // Some wanted values are not in the frame's line: ttl 64, ack 0, and ip_length 40, which is 20
  // bytes of IPv4 header and 20 of TCP. The ethertypes are decimal, 2048 for 0x0800 and 2054 for
  // 0x0806.
  const Case cases[] = {
      {"TCP",
       R"({"src":"02:00:00:00:00:01","dst":"02:00:00:00:00:fe","ipv4":{"src":"10.0.0.5","dst":"10.2.3.4","id":9},)"
       R"("tcp":{"sport":40000,"dport":80,"seq":7,"flags":"SA"}})",
       Json::parse(R"({"eth_src":"02:00:00:00:00:01","eth_dst":"02:00:00:00:00:fe","ethertype":2048,"src":"10.0.0.5",)"
                   R"("dst":"10.2.3.4","protocol":"tcp","proto":6,"ttl":64,"ip_id":9,"ip_length":40,"sport":40000,)"
                   R"("dport":80,"tcp_flags":"SA","seq":7,"ack":0})")},
      {"UDP", R"({"ipv4":{"src":"10.0.0.5","dst":"192.168.1.53"},"udp":{"sport":999,"dport":53}})",
       Json::parse(R"({"src":"10.0.0.5","dst":"192.168.1.53","protocol":"udp","proto":17,"sport":999,"dport":53})")},
      {"ICMP", R"({"ipv4":{"src":"10.0.0.5","dst":"10.2.3.4"},"icmp":{"type":8,"id":7,"seq":1}})",
       Json::parse(R"({"protocol":"icmp","proto":1,"icmp_type":8,"icmp_code":0})")},
      {"another protocol", R"({"ipv4":{"src":"10.0.0.5","dst":"10.2.3.4","proto":47},"payload":"00"})",
       Json::parse(R"({"protocol":"proto 47","proto":47})")},
      {"ARP", R"({"src":"02:00:00:00:00:01","arp":{"sender_ip":"10.0.0.5","target_ip":"10.0.0.1"}})",
       Json::parse(R"({"ethertype":2054,"protocol":"arp","arp_op":1,"src":"10.0.0.5","dst":"10.0.0.1"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Five lines: flags, bind, load, the comment and the send. The wanted number 5 holds only if
    // the numbering follows the scenario's lines and not its ops.
    const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"load"})", "# a comment counts as a line",
                                  R"({"op":"send","adapter":"eth0","frame":)" + c.frame + "}"}));
    ASSERT_EQ(run.exit, 0) << run.err;
    const Json send = run.Of("send").at(0);
    EXPECT_EQ(send["line"], 5);
    ASSERT_TRUE(send.contains("decode")) << send.dump();
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(send["decode"][key], value) << key;
    // Frames without ports, here ICMP, protocol 47 and ARP, must leave the field out rather than
    // report port 0.
    if (!c.want.contains("sport")) {
      EXPECT_FALSE(send["decode"].contains("sport")) << send.dump();
    }
  }
}

TEST_F(SimReadable, ADebugPrintHasItsTextAsPrintedAndWithoutItsNewline) {
  const SimRun run = Run(Lines({kQuietFlags, kBindEth0, R"({"op":"load"})"}));
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> prints = run.Of("dbg");
  ASSERT_FALSE(prints.empty());
  for (const Json& print : prints) {
    std::string text = print["text"];
    // Checked first, since pop_back() takes off whatever character is last.
    ASSERT_TRUE(text.ends_with("\n")) << text;
    text.pop_back();
    EXPECT_EQ(print["message"], text);
  }
}

// The totals count what the events say, and the machine's state at the end
// decides whether the pools and the ledger are whole.
TEST_F(SimReadable, EveryRunEndsWithItsTotals) {
  const std::string example = std::string(VYRAIM_EXAMPLES_DIR) + "/tcp_connection.jsonl";
  const SimRun run = Run("", {example});
  ASSERT_EQ(run.exit, 0) << run.err;
  ASSERT_EQ(run.events.back()["ev"], "totals");
  const Json totals = run.events.back();
  const std::vector<Json> sends = run.Of("send");
  auto count = [&](const char* outcome) {
    return std::count_if(sends.begin(), sends.end(), [&](const Json& e) { return e["outcome"] == outcome; });
  };
  // A control message is known by the event's "control" field. Those to the agent are counted
  // among the up events, those from it among the sends.
  auto control = [&](const std::vector<Json>& events) {
    return std::count_if(events.begin(), events.end(), [](const Json& e) { return e.contains("control"); });
  };
  EXPECT_EQ(totals["sent"], sends.size());
  EXPECT_EQ(totals["passed"], count("passed"));
  EXPECT_EQ(totals["rejected"], count("rejected"));
  EXPECT_EQ(totals["tunnelled"], count("tunnelled"));
  // Fixed numbers stand beside the recounts, so that a total and a recount that are both zero do
  // not pass as agreement. The agent's 3 control messages are among the 12 sends, and all 12 are
  // tunnelled.
  EXPECT_EQ(totals["tunnelled"], 12);
  EXPECT_EQ(totals["received"], 0);
  EXPECT_EQ(totals["up"], run.Of("up").size());
  EXPECT_EQ(totals["control_to_agent"], control(run.Of("up")));
  EXPECT_EQ(totals["control_to_agent"], 4);
  EXPECT_EQ(totals["control_from_agent"], control(sends));
  EXPECT_EQ(totals["control_from_agent"], 3);
  EXPECT_EQ(totals["pools_whole"], true);
  EXPECT_EQ(totals["ledger_whole"], true);

  const SimRun summary = Run("", {"--summary", example});
  // The totals must be the last line, newline included, and the two whole flags are given in
  // words.
  EXPECT_TRUE(summary.out.ends_with(
      "  totals   -        sent 12 passed 0 rejected 0 tunnelled 12 received 0 up 13 control_to_agent 4 "
      "control_from_agent 3, pools whole, ledger whole\n"))
      << summary.out;
}

TEST_F(SimReadable, TotalsSayWhenAPacketIsStillHeld) {
  // The one row covers TCP port 80 in the subnet of the SYN below, so the packet is taken for the
  // tunnel. No agent line answers it, and the run ends with the packet still waiting.
  const std::string table =
      R"({"op":"table","filter_port":9000,"control_port":9001,"tunnel_port":9003,"agent_ip":"172.16.0.1",)"
      R"("agent_mac":"02:00:00:00:00:aa","rows":[{"subnet":"10.2.0.0/16","proto":"tcp","port":80,"flags":["port"]}]})";
  const SimRun run = Run(Lines({
      kQuietFlags, kBindEth0, R"({"op":"load"})",
      R"({"op":"ioctl","code":"0xDADA2011","in":"6167656e742d6b65792d303132333435","out_len":0})", table,
      R"({"op":"send","adapter":"eth0","frame":{"ipv4":{"src":"10.0.0.5","dst":"10.2.3.4"},)"
      R"("tcp":{"sport":1,"dport":80,"flags":"S"}}})",
  }));
  ASSERT_EQ(run.exit, 0) << run.err;
  ASSERT_EQ(run.Of("send").at(0)["then"], "held") << run.out;
  const Json totals = run.Of("totals").at(0);
  // The held packet is still out of its pool, so the pools are not whole. The ledger is: holding a
  // packet is not a fault, and the run exits with 0.
  EXPECT_EQ(totals["pools_whole"], false);
  EXPECT_EQ(totals["ledger_whole"], true);
}

// A load prints only what was asked for: the flags from the command line
// win over the scenario's, and a filter keeps the prints it matches.
TEST_F(SimReadable, TheCommandLineNarrowsTheDebugOutput) {
  const std::string example = std::string(VYRAIM_EXAMPLES_DIR) + "/tcp_connection.jsonl";
  const SimRun plain = Run("", {example});
  ASSERT_EQ(plain.exit, 0) << plain.err;
  const std::vector<std::string> all = plain.Debug();
  // The baseline: the example's own registry line sets the flags to 4, and the cases below must
  // change that number when they give --debug-flags.
  ASSERT_NE(std::find(all.begin(), all.end(), "ReadSettings: DbgFlags 4 type==4\n"), all.end());

  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::vector<std::string> want;  // the prints, in order; empty: see below
  };
  // In the regular expression the optional group takes the print ending in RC==0x0, and the "<--"
  // print matches without it. "ReadSettings Reading" has no arrow and fails. The $ matches right
  // after the text because the newline is left off. 0x10000 comes back as 65536, since the print
  // gives the flags in decimal.
  const Case cases[] = {
      {"a substring", {"--debug-filter", "ReadSettings"},
       {"-->ReadSettings Reg Key Open RC==0x0\n", "ReadSettings Reading\n", "ReadSettings: DbgFlags 4 type==4\n",
        "ReadSettings IPSourceForce read error C0000034\n", "<--ReadSettings\n"}},
      {"a regular expression, against the text without its newline",
       {"--debug-regex", "^(-->|<--)ReadSettings( Reg.*0x0)?$"},
       {"-->ReadSettings Reg Key Open RC==0x0\n", "<--ReadSettings\n"}},
      {"flags in hex, over the scenario's registry line", {"--debug-flags", "0x10000", "--debug-filter", "DbgFlags"},
       {"ReadSettings: DbgFlags 65536 type==4\n"}},
      {"flags in decimal",
       {"--debug-flags", "0", "--debug-filter", "DbgFlags"},
       {"ReadSettings: DbgFlags 0 type==4\n"}},
      {"nothing matches", {"--debug-filter", "no such print"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> args = c.args;
    args.push_back(example);
    const SimRun run = Run("", args);
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.Debug(), c.want);
    // Only the prints are narrowed.
    EXPECT_EQ(run.Kinds(), plain.Kinds());
  }

  // The classifier's trace is still read for the send's verdict when the
  // filter hides it.
  const SimRun traced = Run("", {"--debug-flags", "0x10000", "--debug-filter", "no such print", example});
  ASSERT_EQ(traced.exit, 0) << traced.err;
  EXPECT_TRUE(traced.Debug().empty());
  // The filter applies to what is printed: Debug() is empty, yet the send still has its verdict in
  // "decided".
  EXPECT_TRUE(traced.Of("send").at(0).contains("decided")) << traced.Of("send").at(0).dump();
}

TEST_F(SimReadable, BadDebugOptionsAreRefusedWithExitOne) {
  // Not a number, a sign, 2^32 as the first value past 32 bits, a group left open, an option
  // without its value, and the two filters together.
  const std::vector<std::vector<std::string>> cases = {
      {"--debug-flags", "x"},        {"--debug-flags", "-1"}, {"--debug-flags", "4294967296"},
      {"--debug-regex", "("},        {"--debug-filter"},      {"--debug-filter", "a", "--debug-regex", "b"},
  };
  // Taken by value, since the scenario's name is added to it below.
  for (std::vector<std::string> args : cases) {
    const std::string shown = args.front() + " " + args.back();
    SCOPED_TRACE(shown);
    // The lone --debug-filter stays last: with SCENARIO after it, that word would be taken as its
    // value and nothing would be missing.
    if (args.size() > 1) args.push_back("SCENARIO");
    const SimRun run = Run(Lines({R"({"op":"load"})"}), args);
    EXPECT_EQ(run.exit, 1);
    // No event at all, not even the load: the options are refused before the scenario starts.
    EXPECT_TRUE(run.events.empty()) << run.out;
    EXPECT_NE(run.err.find("vyraim-sim: "), std::string::npos) << run.err;
  }
}

// Frames the plug-in hands to the host carry the same decode as a send, so
// jq selects on them alike: here the announcement to the agent and the
// query turned towards the proxy, and a probe's request sent on.
TEST_F(SimReadable, UpAndWireEventsCarryTheFramesDecode) {
  const std::string example = std::string(VYRAIM_EXAMPLES_DIR);
  SimRun run = Run("", {example + "/dns_proxy.jsonl"});
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> up = run.Of("up");
  ASSERT_GE(up.size(), 2u);
  // Compared whole, so an extra field fails too, unlike in the send test. ip_length 106 is 20
  // bytes of IPv4 header, 8 of UDP header and 78 of message.
  EXPECT_EQ(up[0]["decode"], Json::parse(R"({"eth_src":"02:00:00:00:00:aa","eth_dst":"02:00:00:00:00:01",)"
                                         R"("ethertype":2048,"src":"172.16.0.1","dst":"10.0.0.5","protocol":"udp",)"
                                         R"("proto":17,"ttl":60,"ip_id":1,"ip_length":106,"sport":9001,"dport":9000})"));
  EXPECT_EQ(up[0]["control"]["type"], "new_entry");  // what the plug-in makes of it stays beside
  EXPECT_EQ(up[1]["decode"]["sport"], 8192);
  EXPECT_EQ(up[1]["decode"]["dport"], 9000);

  run = Run("", {example + "/arp_probe.jsonl"});
  ASSERT_EQ(run.exit, 0) << run.err;
  const std::vector<Json> wire = run.Of("wire");
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0]["decode"]["protocol"], "arp");
  // For ARP the decode's dst is the target IP address, as in the ARP case of the send test.
  EXPECT_EQ(wire[0]["decode"]["dst"], "10.1.2.4");
}

}  // namespace
}  // namespace sim_test
