// Bad scenarios: each stops the run at its line with the reason and exit
// status 2, after what ran before and with nothing of its own applied.
#include "sim_run.h"

namespace sim_test {
namespace {

using SimInput = SimTest;

const std::string kFrame = "ffffffffffff020000000001080600010800060400010200000000010a0000050000000000000a000001";

struct BadLine {
  const char* why;
  std::vector<std::string> before;  // after the common start
  std::string line;
  std::string message;  // what follows "vyraim-sim: line N: "
  bool prefixOnly = false;  // the message is only the start (the JSON library's words follow)
};

TEST_F(SimInput, ABadLineStopsTheRunWithItsNumberAndAppliesNothing) {
  // A comment and a blank line count as lines too.
  const std::vector<std::string> start = {"# bad input", "", kQuietFlags, kBindEth0, R"({"op":"load"})"};
  const BadLine cases[] = {
      {"not JSON", {}, R"({"op":"load")", "not valid JSON: ", true},
      {"JSON but no object", {}, "[1,2]", "not a JSON object"},
      {"no op", {}, R"({"adapter":"eth0"})", "lacks \"op\""},
      {"an unknown op", {}, R"({"op":"sned"})", "unknown op \"sned\""},
      {"a field missing", {}, R"({"op":"send","adapter":"eth0"})", "send lacks \"frame\""},
      {"a field of the wrong type", {}, R"({"op":"advance","seconds":"1"})", "\"seconds\" must be a number"},
      {"an unknown field", {}, R"({"op":"stats","verbose":true})", "stats has an unknown field \"verbose\""},
      {"an adapter never bound", {}, R"({"op":"send","adapter":"eth9","frame":")" + kFrame + "\"}",
       "adapter \"eth9\" was never bound"},
      {"an adapter bound no more",
       {R"({"op":"bind","adapter":"eth1","mac":"02:00:00:00:00:03"})", R"({"op":"unbind","adapter":"eth1"})"},
       R"({"op":"event","adapter":"eth1","code":"0x4001000B"})", "adapter \"eth1\" is no longer bound"},
      {"a bad hex digit", {}, R"({"op":"send","adapter":"eth0","frame":"ffff ffzz"})",
       "\"frame\" has bad hex: 'z' at offset 7 is not a hex digit"},
      // Had the line run, its ioctl would have opened a handle first.
      {"an odd count of hex digits", {}, R"({"op":"ioctl","code":"0xDADA2021","in":"070"})",
       "\"in\" has bad hex: odd number of hex digits"},
      {"a frame shorter than its Ethernet header", {}, R"({"op":"receive","adapter":"eth0","frame":"0102"})",
       "\"frame\" is 2 bytes, shorter than an Ethernet header (14)"},
      {"a bad address in the shorthand", {},
       R"({"op":"send","adapter":"eth0","frame":{"ipv4":{"src":"10.0.0","dst":"10.0.0.1"},"udp":{"sport":1,"dport":2}}})",
       "\"frame.ipv4.src\" must be an IPv4 address such as \"10.0.0.5\""},
      {"a shorthand that cannot be built", {}, R"({"op":"send","adapter":"eth0","frame":{"tcp":{"sport":1,"dport":2}}})",
       "\"frame\": tcp, udp and icmp need ipv4"},
      {"a bad address in a binding", {}, R"({"op":"bind","adapter":"eth1","mac":"02:00:00:00:00:03","ips":["10.0.0.300"]})",
       "\"ips\" must hold IPv4 addresses such as \"10.0.0.5\""},
      {"a binding twice", {}, R"({"op":"bind","adapter":"eth0","mac":"02:00:00:00:00:01"})",
       "adapter \"eth0\" is already bound"},
      {"a negative split", {}, R"({"op":"send","adapter":"eth0","frame":")" + kFrame + R"(","split":[-1]})",
       "\"split\" must hold byte counts from 0 to 262144"},
      {"the clock going back", {R"({"op":"clock","seconds":5})"}, R"({"op":"clock","seconds":4})",
       "the clock is at 5 s and never goes back"},
      {"a second load", {}, R"({"op":"load"})", "the plug-in is already loaded"},
      {"an advance past what runs in seconds", {}, R"({"op":"advance","seconds":1000001})",
       "an advance is at most 1000000 seconds (the timers fire all the way)"},
      // Unload waits for the held packets, and nothing would ever return them.
      {"an unload while the host holds packets",
       {R"({"op":"hold","on":true})", R"({"op":"send","adapter":"eth0","frame":")" + kFrame + "\"}",
        R"({"op":"send","adapter":"eth0","frame":")" + kFrame + "\"}"},
       R"({"op":"unload"})",
       "unload would wait forever: the host holds 2 packets the plug-in handed over, and nothing completes them "
       "while \"hold\" is on; a {\"op\":\"complete\"} line first returns them"},
      {"a close with no handle", {}, R"({"op":"close"})", "no handle is open"},
      {"a capture file that is not there", {}, R"({"op":"send_pcap","adapter":"eth0","file":"nothere.pcap"})",
       "cannot read nothere.pcap: ", true},
      {"the host leaving under a loaded plug-in", {}, R"({"op":"host","present":false})",
       "the host can come or go only while the plug-in is not loaded"},
      {"a number out of range", {}, R"({"op":"ioctl","code":"0x1DADA2021"})",
       "\"code\" must be a whole number from 0 to 4294967295"},
      {"bytes that are not text", {}, "\x01\xff\xfe{", "has a byte that is not UTF-8 (\\xff) at column 2"},
      // The JSON library would stop at the NUL and run the line's start alone.
      {"a NUL inside a line", {}, std::string(R"({"op":"stats"})") + '\0' + R"({"op":"unload"})",
       "has a NUL byte at column 15"},
      {"a NUL in a comment", {}, std::string("# a\0b", 5), "has a NUL byte at column 4"},
      {"a byte that is not UTF-8 in a string", {}, "{\"op\":\"st\xc3" "ats\"}", "has a byte that is not UTF-8 (\\xc3) at column 10"},
      {"an overlong UTF-8 form", {}, "{\"op\":\"\xc0\xaf\"}", "has a byte that is not UTF-8 (\\xc0) at column 8"},
      {"a UTF-8 surrogate", {}, "{\"op\":\"\xed\xa0\x80\"}", "has a byte that is not UTF-8 (\\xed) at column 8"},
      {"a control byte the library names", {}, "{\"op\":\"stats\"} \x7f", "not valid JSON: ", true},
      {"a duplicate key", {}, R"({"op":"stats","op":"load"})", "has the key \"op\" twice in one object"},
      {"a duplicate key deeper down", {},
       R"({"op":"send","adapter":"eth0","frame":{"ipv4":{"src":"10.0.0.5","dst":"10.0.0.1","src":"10.0.0.6"},"udp":{"sport":1,"dport":2}}})",
       "has the key \"src\" twice in one object"},
      {"a number past what JSON numbers hold", {}, R"({"op":"advance","seconds":1e400})", "not valid JSON: ", true},
      {"a deep nest", {}, std::string(5000, '[') + std::string(5000, ']'), "not a JSON object"},
      {"an allocation kind that is not one", {}, R"({"op":"fail","allocation":"heap"})",
       "\"allocation\" must be \"pool\", \"ndis\", \"host\" or \"any\""},
      {"a host operation that is not one", {}, R"({"op":"fail","host":"AllocPacket"})",
       "\"host\" must be \"UnregisterPlugin\", \"DisablePlugin\", \"AddFragToPacketHead\", ", true},
      {"a kernel operation that is not one", {}, R"({"op":"fail","kernel":"IoAllocateMdl"})",
       "\"kernel\" must be \"MmGetSystemAddressForMdlSafe\""},
      {"two aims in one fail line", {}, R"({"op":"fail","host":"FreePacket","allocation":"pool"})",
       "fail needs exactly one of \"allocation\", \"host\" or \"kernel\""},
      {"a failure that reads as success", {}, R"({"op":"fail","host":"AllocatePacket","status":0})",
       "\"status\" must be an error status (bit 31 or 30 set), such as \"0xE1230005\""},
      {"a status for an allocation", {}, R"({"op":"fail","allocation":"ndis","status":"0xE1230001"})",
       "\"status\" is the answer of a host operation: it goes with \"host\""},
  };
  for (const BadLine& c : cases) {
    std::vector<std::string> good = start;
    good.insert(good.end(), c.before.begin(), c.before.end());
    const SimRun before = Run(Lines(good));
    ASSERT_EQ(before.exit, 0) << c.why << ": " << before.err;

    std::vector<std::string> lines = good;
    lines.push_back(c.line);
    lines.push_back(R"({"op":"stats"})");  // never reached
    const SimRun run = Run(Lines(lines));
    EXPECT_EQ(run.exit, 2) << c.why;
    const std::string expected = "vyraim-sim: line " + std::to_string(good.size() + 1) + ": " + c.message;
    if (c.prefixOnly) {
      EXPECT_EQ(run.err.substr(0, expected.size()), expected) << c.why << ": " << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.why << ": " << run.err;
    } else {
      EXPECT_EQ(run.err, expected + "\n") << c.why;
    }
    EXPECT_EQ(run.out, before.out) << c.why;
  }
}

TEST_F(SimInput, AMissingScenarioExitsOne) {
  const SimRun run = Run("", {Path("missing.jsonl")});
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.err, "vyraim-sim: cannot open " + Path("missing.jsonl") + ": No such file or directory\n");
  EXPECT_TRUE(run.out.empty());
}

TEST_F(SimInput, StandardInputServesAsTheScenario) {
  const std::string scenario = Lines({kQuietFlags, R"({"op":"load"})", R"({"op":"stats"})"});
  const SimRun fromFile = Run(scenario);
  const SimRun fromStdin = Run(scenario, {"-"}, true);
  ASSERT_EQ(fromStdin.exit, 0) << fromStdin.err;
  EXPECT_EQ(fromStdin.out, fromFile.out);
  EXPECT_EQ(fromStdin.Kinds(), (std::vector<std::string>{"load", "stats"}));
}

}  // namespace
}  // namespace sim_test
