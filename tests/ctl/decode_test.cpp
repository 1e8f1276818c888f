// The answers of the control device decoded from fixed bytes, as the
// device lays them out, and refused when their lengths point outside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "vyraim/ctl_requests.h"

namespace {

using vyraimctl::Bytes;
using vyraimctl::Ipv4;

// Little pieces of the answers' bytes.
void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Be16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Raw(Bytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }
void Zeros(Bytes& b, size_t n) { b.insert(b.end(), n, 0); }

// A stored table: ports 9000/9001/0/9003, agent 172.31.255.1 and its MAC,
// then the rows given.
Bytes TableHeader(uint32_t rows) {
  Bytes b;
  Le32(b, 32);
  Be16(b, 9000);
  Be16(b, 9001);
  Be16(b, 0);
  Be16(b, 9003);
  Le32(b, rows);
  Le32(b, 32);
  Raw(b, {172, 31, 255, 1});
  Raw(b, {0x02, 0xaa, 0, 0, 0, 1});
  Zeros(b, 2);
  return b;
}
void Row(Bytes& b, std::initializer_list<uint8_t> dest, std::initializer_list<uint8_t> mask, uint32_t flags,
         uint8_t proto, uint16_t port, std::vector<Ipv4> excluded, uint32_t count) {
  Le32(b, 64);
  Raw(b, dest);
  Raw(b, mask);
  Le32(b, flags);
  b.push_back(proto);
  b.push_back(0);
  Be16(b, port);
  Le32(b, count);
  for (const Ipv4& ip : excluded) Raw(b, {ip[0], ip[1], ip[2], ip[3]});
  Zeros(b, 4 * (10 - excluded.size()));
}

TEST(FilterTableAnswer, RowsDecodeInEachFormAndBackToTheRunnersForm) {
  Bytes b = TableHeader(6);
  Row(b, {10, 88, 0, 0}, {255, 255, 0, 0}, 0x1 | 0x10000, 6, 0, {{10, 88, 0, 1}, {10, 88, 0, 2}}, 2);
  // Range ends are host-order numbers: 10.1.0.1 is stored as 01 00 01 0a.
  Row(b, {1, 0, 1, 10}, {9, 0, 1, 10}, 0x40000 | 0x2, 17, 53, {}, 0);
  Row(b, {0, 0, 9, 10}, {255, 255, 9, 10}, 0x80000, 0, 0, {}, 0);
  Row(b, {10, 9, 9, 9}, {255, 255, 255, 255}, 0x8, 6, 443, {}, 0);
  Row(b, {255, 255, 255, 255}, {255, 255, 255, 255}, 0x40 | 0x100, 1, 8, {}, 0);
  // A mask with a hole has no prefix length.
  Row(b, {10, 0, 0, 0}, {255, 0, 255, 0}, 0x4, 6, 25, {}, 0);

  std::string why;
  const auto table = vyraimctl::DecodeFilterTable(b, &why);
  ASSERT_TRUE(table) << why;
  EXPECT_EQ(table->filterPort, 9000);
  EXPECT_EQ(table->tunnelPort, 9003);
  ASSERT_EQ(table->rows.size(), 6u);
  EXPECT_EQ(table->rows[1].destination, (Ipv4{10, 1, 0, 1}));
  EXPECT_EQ(table->rows[1].mask, (Ipv4{10, 1, 0, 9}));

  const nlohmann::json expected = nlohmann::json::parse(R"({
    "filter_port":9000,"control_port":9001,"passthru_port":0,"tunnel_port":9003,
    "agent_ip":"172.31.255.1","agent_mac":"02:aa:00:00:00:01","rows":[
      {"subnet":"10.88.0.0/16","proto":"tcp","port":0,"flags":["protocol","exclude_passthru"],
       "exclude":["10.88.0.1","10.88.0.2"]},
      {"range":"10.1.0.1-10.1.0.9","proto":"udp","port":53,"flags":["port"]},
      {"excluded_range":"10.9.0.0-10.9.255.255","proto":0,"port":0,"flags":[]},
      {"host":"10.9.9.9","proto":"tcp","port":443,"flags":[]},
      {"wildcard":true,"proto":"icmp","port":8,"flags":["force_tunnel","0x00000100"]},
      {"subnet":"10.0.0.0","mask":"255.0.255.0","proto":"tcp","port":25,"flags":["port_reject"]}]})");
  EXPECT_EQ(vyraimctl::TableJson(*table), expected);

  const std::string text = vyraimctl::TableText(*table);
  EXPECT_NE(text.find("agent 172.31.255.1 lladdr 02:aa:00:00:00:01"), std::string::npos) << text;
  EXPECT_NE(text.find("  1: range 10.1.0.1-10.1.0.9 proto udp port 53 flags port\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  0: subnet 10.88.0.0/16 proto tcp port 0 flags protocol exclude_passthru exclude "
                      "10.88.0.1 10.88.0.2\n"),
            std::string::npos)
      << text;
}

TEST(FilterTableAnswer, ExcludedCountAboveTenReadsTenAddresses) {
  Bytes b = TableHeader(1);
  Row(b, {10, 0, 0, 0}, {255, 0, 0, 0}, 0x1, 6, 0, {{10, 0, 0, 1}}, 25);
  const auto table = vyraimctl::DecodeFilterTable(b, nullptr);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->rows[0].numExcluded, 25u);
  EXPECT_EQ(table->rows[0].excluded.size(), 10u);
}

TEST(FilterTableAnswer, ShortOrOverlongAnswersAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes oneRowMissing = TableHeader(2);
  Row(oneRowMissing, {10, 0, 0, 0}, {255, 0, 0, 0}, 0x1, 6, 0, {}, 0);
  Bytes offsetPastEnd = TableHeader(0);
  offsetPastEnd[16] = 200;
  Bytes tooManyRows = TableHeader(2056);
  const Case cases[] = {
      {"shorter than the header", Bytes(31, 0)},
      {"a row missing", oneRowMissing},
      {"rows offset past the end", offsetPastEnd},
      {"more rows than a table may hold", tooManyRows},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(vyraimctl::DecodeFilterTable(c.bytes, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  EXPECT_TRUE(vyraimctl::DecodeFilterTable(TableHeader(0), nullptr)) << "an empty table is 32 bytes";
}

// One adapter record: the fixed part, then the name and the description,
// each with its two zero bytes.
void Adapter(Bytes& b, const std::string& name, const std::string& description, Ipv4 ip) {
  const uint32_t n = static_cast<uint32_t>(name.size());
  const uint32_t d = static_cast<uint32_t>(description.size());
  Le32(b, 36 + n + d);
  Raw(b, {0x02, 0, 0, 0, 0, static_cast<uint8_t>(n)});
  Zeros(b, 2);
  Raw(b, {ip[0], ip[1], ip[2], ip[3]});
  Le32(b, 32);
  Le32(b, n + 2);
  Le32(b, 32 + n + 2);
  Le32(b, d + 2);
  b.insert(b.end(), name.begin(), name.end());
  Zeros(b, 2);
  b.insert(b.end(), description.begin(), description.end());
  Zeros(b, 2);
}
Bytes AdapterHeader(uint32_t count) {
  Bytes b;
  Le32(b, 12);
  Le32(b, count);
  Le32(b, 12);
  return b;
}

TEST(AdapterTableAnswer, RecordsFollowEachOtherByTheirLength) {
  Bytes b = AdapterHeader(2);
  Adapter(b, "vytap01234", "Vyraim TAP vytap01234", {10, 77, 0, 5});  // 10 and 21 characters
  Adapter(b, "eth1", "", {192, 168, 1, 2});
  ASSERT_EQ(b.size(), 12u + 36 + 10 + 21 + 36 + 4);
  std::string why;
  const auto adapters = vyraimctl::DecodeAdapterTable(b, &why);
  ASSERT_TRUE(adapters) << why;
  ASSERT_EQ(adapters->size(), 2u);
  EXPECT_EQ((*adapters)[0].name, "vytap01234");
  EXPECT_EQ((*adapters)[0].description, "Vyraim TAP vytap01234");
  EXPECT_EQ((*adapters)[0].ip, (Ipv4{10, 77, 0, 5}));
  EXPECT_EQ((*adapters)[0].mac[5], 10);
  EXPECT_EQ((*adapters)[1].name, "eth1");
  EXPECT_EQ((*adapters)[1].description, "");
  EXPECT_EQ((*adapters)[1].ip, (Ipv4{192, 168, 1, 2}));
}

TEST(AdapterTableAnswer, RecordsThatPointOutsideThemselvesAreRefused) {
  Bytes good = AdapterHeader(1);
  Adapter(good, "eth0", "x", {10, 0, 0, 5});
  struct Case {
    const char* name;
    size_t at;  // a u32 of the first record, from the start of the buffer
    uint32_t value;
  };
  const Case cases[] = {
      {"record length past the end", 12, 200},
      {"record length below the fixed part", 12, 8},
      {"name past the record", 12 + 20, 100},
      {"name offset past the record", 12 + 16, 1000},
      {"description without its terminator", 12 + 28, 1},
      {"first record inside the header", 8, 4},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    for (int i = 0; i < 4; i++) b[c.at + static_cast<size_t>(i)] = static_cast<uint8_t>(c.value >> (8 * i));
    std::string why;
    EXPECT_FALSE(vyraimctl::DecodeAdapterTable(b, &why)) << c.name;
  }
  Bytes twoClaimed = good;
  twoClaimed[4] = 2;
  EXPECT_FALSE(vyraimctl::DecodeAdapterTable(twoClaimed, nullptr)) << "a second record missing";
  EXPECT_FALSE(vyraimctl::DecodeAdapterTable(Bytes(11, 0), nullptr));
  EXPECT_TRUE(vyraimctl::DecodeAdapterTable(good, nullptr));
}

Bytes EntryHeader(uint32_t count) {
  Bytes b;
  Le32(b, 20);
  Raw(b, {10, 77, 0, 5});
  Le32(b, 0);
  Le32(b, count);
  Le32(b, 20);
  return b;
}
// A record of an entry: tcp 10.77.0.5:40000 > 10.88.0.10:80 on handle 8192.
void Entry(Bytes& b, bool extended) {
  Le32(b, extended ? 40 : 28);
  Le32(b, 1);
  Raw(b, {6, 0, 0, 0});
  Raw(b, {10, 77, 0, 5});
  Raw(b, {10, 88, 0, 10});
  Be16(b, 8192);
  Be16(b, 80);
  Be16(b, 40000);
  Zeros(b, 2);
  if (extended) {
    Raw(b, {172, 31, 255, 1});
    Be16(b, 7000);
    Be16(b, 7001);
    Raw(b, {3, 0});  // the close state, a host-order number
    Zeros(b, 2);
  }
}

TEST(EntryAnswer, ShortAndExtendedRecordsDecode) {
  for (const bool extended : {false, true}) {
    Bytes b = EntryHeader(2);
    Entry(b, extended);
    Entry(b, extended);
    std::string why;
    const auto answer = vyraimctl::DecodeEntryAnswer(b, extended, &why);
    ASSERT_TRUE(answer) << why;
    EXPECT_EQ(answer->adapterIp, (Ipv4{10, 77, 0, 5}));
    ASSERT_EQ(answer->records.size(), 2u);
    const vyraimctl::EntryRecord& e = answer->records[1];
    EXPECT_TRUE(e.found);
    EXPECT_EQ(e.protocol, 6);
    EXPECT_EQ(e.src, (Ipv4{10, 77, 0, 5}));
    EXPECT_EQ(e.dst, (Ipv4{10, 88, 0, 10}));
    EXPECT_EQ(e.proxyPort, 8192);
    EXPECT_EQ(e.dstPort, 80);
    EXPECT_EQ(e.srcPort, 40000);
    EXPECT_EQ(e.sicIp, extended ? (Ipv4{172, 31, 255, 1}) : Ipv4{});
    EXPECT_EQ(e.sicPort, extended ? 7000 : 0);
    EXPECT_EQ(e.sicLocalSvrPort, extended ? 7001 : 0);
    EXPECT_EQ(e.closeState, extended ? 3 : 0);
  }
}

TEST(EntryAnswer, CountsBeyondTheBytesAreRefused) {
  Bytes b = EntryHeader(2);
  Entry(b, false);
  Entry(b, false);
  // Two short records are not two extended ones.
  EXPECT_FALSE(vyraimctl::DecodeEntryAnswer(b, true, nullptr));
  EXPECT_FALSE(vyraimctl::DecodeEntryAnswer(EntryHeader(1), false, nullptr));
  EXPECT_FALSE(vyraimctl::DecodeEntryAnswer(Bytes(19, 0), false, nullptr));
  Bytes offsetInside = EntryHeader(0);
  offsetInside[16] = 4;
  EXPECT_FALSE(vyraimctl::DecodeEntryAnswer(offsetInside, false, nullptr));
  EXPECT_TRUE(vyraimctl::DecodeEntryAnswer(EntryHeader(0), false, nullptr));
}

TEST(EntryQuery, HandlesGoWhereTheMethodLooks) {
  const Bytes all = vyraimctl::EncodeEntryQuery({10, 77, 0, 5}, 0, {});
  Bytes expected = EntryHeader(0);
  EXPECT_EQ(all, expected);

  const Bytes byDst = vyraimctl::EncodeEntryQuery({10, 77, 0, 5}, 1, {0x2001});
  ASSERT_EQ(byDst.size(), 48u);
  EXPECT_EQ(byDst[8], 1);
  EXPECT_EQ(byDst[12], 1) << "one record";
  EXPECT_EQ(byDst[20], 28) << "the record's length";
  EXPECT_EQ(byDst[20 + 22], 0x20) << "method 1: the handle in DstPort, network order";
  EXPECT_EQ(byDst[20 + 23], 0x01);
  EXPECT_EQ(byDst[20 + 20], 0);

  const Bytes byProxy = vyraimctl::EncodeEntryQuery({10, 77, 0, 5}, 2, {0x2001});
  EXPECT_EQ(byProxy[20 + 20], 0x20) << "method 2: the handle in ProxyPort";
  EXPECT_EQ(byProxy[20 + 22], 0);
}

TEST(VersionAnswer, FourPartsInOrder) {
  EXPECT_EQ(vyraimctl::DecodeVersion({1, 1, 3, 3}, nullptr), "1.1.3.3");
  EXPECT_EQ(vyraimctl::DecodeVersion({1, 1, 3}, nullptr), std::nullopt);
}

TEST(Statuses, NamedWithTheirNumber) {
  EXPECT_EQ(vyraimctl::StatusText(0xC0000023), "STATUS_BUFFER_TOO_SMALL (0xC0000023)");
  EXPECT_EQ(vyraimctl::StatusText(0xC0000043), "STATUS_SHARING_VIOLATION (0xC0000043)");
  EXPECT_EQ(vyraimctl::StatusText(0xC0000022), "STATUS_ACCESS_DENIED (0xC0000022)");
  EXPECT_EQ(vyraimctl::StatusText(0xC0DE0001), "0xC0DE0001");
  EXPECT_TRUE(vyraimctl::StatusOk(0));
  EXPECT_TRUE(vyraimctl::StatusOk(0x00000103)) << "informational";
  EXPECT_FALSE(vyraimctl::StatusOk(0x80000005)) << "a warning is not a success";
}

}  // namespace
