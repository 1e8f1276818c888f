// The table file the agent reads, and its answer to ARP probes: spoofed
// only where the plug-in's ARP filtering would tunnel the address.
#include <gtest/gtest.h>

#include "filter_table.h"

namespace vyagent {
namespace {

// Feeds JSON text to ParseTableText and checks what lands in Table, or which reason lands in
// error. TunnelsOnLink then works from Table's request bytes alone, one address at a time. The
// header fragment has no braces, so TableWith can add rows behind it and the header test can put
// an op in front. Tests share no table, but two of them parse twice into the same one, which shows
// that a second parse replaces the first.
constexpr const char* kHeader =
    R"("filter_port":9000,"control_port":9001,"tunnel_port":9003,"agent_ip":"172.31.255.1","agent_mac":"02:aa:00:00:00:01")";

std::string TableWith(const std::string& rows) {
  // The rows text goes in raw, with its own commas; an empty string gives a valid table with an
  // empty rows list.
  return std::string("{").append(kHeader).append(",\"rows\":[").append(rows).append("]}");
}

TEST(AgentTable, TheHeaderGivesThePortsAndTheAgentAddress) {
  Table table;
  std::string error;
  ASSERT_TRUE(ParseTableText(TableWith(R"({"subnet":"10.88.0.0/16","proto":"tcp","flags":["protocol"]})"), &table,
                             &error))
      << error;
  EXPECT_EQ(table.filterPort, 9000);
  EXPECT_EQ(table.controlPort, 9001);
  EXPECT_EQ(table.tunnelPort, 9003);
  // The first octet is the highest byte: 172 is AC, 31 is 1F, 255 is FF and 1 is 01.
  EXPECT_EQ(table.agentAddress, 0xAC1FFF01u);
  // A 32-byte header and 64 bytes for the one row.
  EXPECT_EQ(table.request.size(), 32u + 64u);
  // A scenario line works as it stands.
  ASSERT_TRUE(ParseTableText(std::string(R"({"op":"table",)").append(kHeader).append("}"), &table, &error)) << error;
  // Same Table as above: 32 instead of 96 shows that the earlier row is gone.
  EXPECT_EQ(table.request.size(), 32u);
}

TEST(AgentTable, BadTablesAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"[1,2]", "object"},
      {"{\"filter_port\":", "not JSON"},
      {R"({"filter_port":9000,"agent_ip":"172.31.255.1"})", "control_port"},
      {R"({"filter_port":9000,"control_port":9001})", "agent_ip"},
      {R"({"op":"send","filter_port":9000,"control_port":9001,"agent_ip":"172.31.255.1"})", "op"},
      {R"({"filter_port":9000,"control_port":9001,"agent_ip":"172.31.255.1","rows":[{"subnet":"10.0.0.0/8","flags":["reject"]}]})",
       "flags"},
      {R"({"filter_port":9000,"control_port":9001,"agent_ip":"172.31.255.1","colour":1})", "colour"},
  };
  for (const Case& c : cases) {
    Table table;
    std::string error;
    EXPECT_FALSE(ParseTableText(c.text, &table, &error)) << c.text;
    // Looks for one telling word, mostly the offending key, so the rest of the wording is free to
    // change.
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " said: " << error;
  }
}

TEST(AgentTable, ProbesAreSpoofedOnlyForAddressesTheRowsTunnel) {
  const std::string rows =
      R"({"subnet":"10.77.0.77/32"},)"
      R"({"subnet":"10.88.0.0/16","proto":"tcp","flags":["protocol","exclude_passthru"],"exclude":["10.88.0.99"]},)"
      R"({"range":"10.77.0.100-10.77.0.110"},)"
      R"({"excluded_range":"10.88.5.0-10.88.5.255"},)"
      R"({"subnet":"10.66.0.0/16","flags":["exclude_reject"],"exclude":["10.66.0.1"]},)"
      R"({"subnet":"10.55.0.0/16","exclude":["10.55.0.1"]})";
  Table table;
  std::string error;
  // The 10.88.5.x range comes after the /16 row that covers it and still wins, so the first
  // matching row must not settle the answer.
  ASSERT_TRUE(ParseTableText(TableWith(rows), &table, &error)) << error;
  struct Case {
    // Highest byte first: 0x0A4D004D is 0A, 4D, 00, 4D, or 10.77.0.77.
    Address address;
    bool tunnelled;
  } cases[] = {
      {0x0A4D004D, true},   // 10.77.0.77, the /32 row
      {0x0A4D004E, false},  // 10.77.0.78, beside it
      {0x0A4D0002, false},  // 10.77.0.2, a LAN host
      {0x0A580A0A, true},   // 10.88.10.10, in the /16
      {0x0A580063, false},  // 10.88.0.99, excluded and passed
      {0x0A4D0064, true},   // 10.77.0.100, first of the range
      {0x0A4D006E, true},   // 10.77.0.110, last of the range
      {0x0A4D006F, false},  // 10.77.0.111, past it
      {0x0A580505, false},  // 10.88.5.5, in the excluded range
      {0x0A420001, false},  // 10.66.0.1, excluded and rejected
      {0x0A420002, true},   // 10.66.0.2
      {0x0A370001, true},   // 10.55.0.1: listed, but the row says nothing to do with it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TunnelsOnLink(table.request, c.address), c.tunnelled) << AddressText(c.address).data();
  }
}

TEST(AgentTable, ADefaultRouteRowCoversEveryAddressAndNoRowsNone) {
  Table table;
  std::string error;
  ASSERT_TRUE(ParseTableText(TableWith(R"({"subnet":"0.0.0.0/0"})"), &table, &error)) << error;
  EXPECT_TRUE(TunnelsOnLink(table.request, 0x0A4D0002));
  // Parsed over the default route, so a row left behind would make the next check fail.
  ASSERT_TRUE(ParseTableText(TableWith(""), &table, &error)) << error;
  EXPECT_FALSE(TunnelsOnLink(table.request, 0x0A4D0002));
  // An empty request lacks even the 32 header bytes and still has to answer false.
  EXPECT_FALSE(TunnelsOnLink({}, 0x0A4D0002));
}

}  // namespace
}  // namespace vyagent
