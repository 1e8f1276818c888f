// The command line, and the one piece of it that names a path: the tunnel
// namespace, which must stay a single plain name under /run/netns.
#include <gtest/gtest.h>

#include "options.h"

namespace vyagent {
namespace {

// Tests PlainNetnsName by itself, then ParseOptions, which fills an Options or returns false with
// a reason in error. The failing cases start from a complete, valid command line and append one
// bad piece, so the reason can only come from that piece. A last case leaves out a required option
// instead.
TEST(AgentOptions, OnlyPlainNamesStandForANamespace) {
  struct Case {
    // A std::string because one name has a NUL inside: "a\0b" built with length 3 keeps all three
    // characters, while a C string would end after the a and look plain.
    std::string name;
    bool plain;
  } cases[] = {
      {"vy-vpn", true}, {"a.b_c-9", true}, {std::string(64, 'n'), true},
      {"", false}, {".", false}, {"..", false}, {"../etc", false}, {"a/b", false},
      {"/run/netns/x", false}, {"a b", false}, {"a\nb", false}, {std::string("a\0b", 3), false},
      {std::string(65, 'n'), false}, {"vy$x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainNetnsName(c.name), c.plain) << c.name;
}

TEST(AgentOptions, AFullCommandLine) {
  Options o;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--run-dir", "/run/x", "--table", "t.json", "--tunnel-netns", "vy-vpn", "--reset-port",
                            "81", "--reset-port", "8081", "--address", "10.77.0.5"},
                           &o, &error))
      << error;
  EXPECT_EQ(o.runDirectory, "/run/x");
  EXPECT_EQ(o.tableFile, "t.json");
  EXPECT_EQ(o.tunnelNetns, "vy-vpn");
  // Repeating --reset-port adds to the set; the second value does not replace the first.
  EXPECT_EQ(o.resetPorts, (std::set<uint16_t>{81, 8081}));
  EXPECT_EQ(o.address, std::optional<Address>(0x0A4D0005));
}

TEST(AgentOptions, BadCommandLinesSayWhatIsWrong) {
  // Holds the three required options, so no case fails merely for lacking one.
  const std::vector<std::string> base = {"--run-dir", "d", "--table", "t", "--tunnel-netns", "n"};
  struct Case {
    std::vector<std::string> extra;
    const char* says;
  } cases[] = {
      {{"--reset-port", "0"}, "--reset-port"},
      {{"--reset-port", "65536"}, "--reset-port"},
      {{"--reset-port", "80x"}, "--reset-port"},
      {{"--address", "10.77.0"}, "--address"},
      {{"--tunnel-netns", "../x"}, "plain"},
      {{"--colour", "red"}, "unknown"},
      {{"--reset-port"}, "incomplete"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    // Appended after the base, so the bad --tunnel-netns is a second one and must be checked
    // although a good one came before.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Options o;
    std::string error;
    EXPECT_FALSE(ParseOptions(args, &o, &error)) << c.says;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
  Options o;
  std::string error;
  EXPECT_FALSE(ParseOptions({"--run-dir", "d", "--table", "t"}, &o, &error));
  EXPECT_NE(error.find("--tunnel-netns"), std::string::npos);
}

}  // namespace
}  // namespace vyagent
