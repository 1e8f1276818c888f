// Packet dumps in the debug output: each section only when its bytes are
// there, the flag text, the hex lines, the address-prefixed listing, and a
// host packet gathered from its buffers.
#include <cstdio>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "base/dump.h"
#include "frames/build.h"

namespace vyraim_test {
namespace {

using DumpTest = AdapterTest;

// All that was printed, as one text.
std::string AllPrinted() {
  std::string all;
  for (const std::string& line : km::DebugRecords()) all += line;
  return all;
}

frames::Bytes TcpSegment(uint8_t flags, size_t payload) {
  frames::FrameFields f;
  f.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  f.eth.dst = {0x02, 0, 0, 0, 0, 0x09};
  f.ipv4 = frames::Ipv4Fields{};
  f.ipv4->src = {10, 0, 0, 5};
  f.ipv4->dst = {10, 2, 3, 4};
  f.transport = frames::TcpFields{40000, 80, 1000, 0, flags, 65535, 0, {}, {}};
  f.payload.assign(payload, 0xAB);
  return frames::Build(f);
}

TEST_F(DumpTest, SectionsAppearOnlyWithTheirBytes) {
  LoadWith(0x2, {});
  const frames::Bytes segment = TcpSegment(0x12, 6);  // 60 bytes, SYN and ACK
  ASSERT_EQ(segment.size(), 60u);
  struct Case {
    const char* why;
    size_t length;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"13 bytes: the title only", 13, {"Title\n"}, {"Ethernet Header"}},
      {"a whole segment: every section, six data bytes", 60,
       {"Ethernet Header\n02 00 00 00 00 01      Source MAC\n02 00 00 00 00 09      Dest MAC\n08 00"
        "                  Ether Type\n\n",
        "10.0.0.5          Source IP\n10.2.3.4          Dest IP\n\n", "TCP header\n9C 40",
        "20                     Header Size\nSyn Ack                    TCP Flags\n",
        "Packet data\nAB AB AB AB AB AB \n"},
       {}},
      {"no room for the TCP header", 14 + 20 + 19, {"Dest IP\n\n"}, {"TCP header", "Packet data"}},
      {"the IPv4 header cut", 14 + 19, {"Ethernet Header"}, {"IP Header"}},
  };
  for (const Case& c : cases) {
    km::DebugClear();
    DumpPacket("Title\n", segment.data(), static_cast<ULONG>(c.length));
    const std::string out = AllPrinted();
    for (const std::string& p : c.present) EXPECT_NE(out.find(p), std::string::npos) << c.why << ": " << p;
    for (const std::string& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << c.why << ": " << a;
  }
  // Without bit 0x2 nothing is printed.
  SetDebugFlags(0);
  km::DebugClear();
  DumpPacket("Title\n", segment.data(), 60);
  DumpHex("Hex\n", segment.data(), 20);
  EXPECT_EQ(km::DebugRecordCount(), 0u);
}

TEST_F(DumpTest, HexLinesAndTheListing) {
  LoadWith(0x2, {});
  std::vector<UCHAR> bytes(20);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<UCHAR>(i);
  km::DebugClear();
  DumpHex("Hex\n", bytes.data(), 20);
  EXPECT_EQ(AllPrinted(), "Hex\n00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F\n10 11 12 13 \n");

  // The listing prints whatever the flags hold, a line per 16 bytes.
  SetDebugFlags(0);
  km::DebugClear();
  DumpBytes(bytes.data(), 17);
  const std::vector<std::string> lines = km::DebugRecords();
  ASSERT_EQ(lines.size(), 2u);
  char second[64];
  std::snprintf(second, sizeof(second), "%016llX: 10 \n",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bytes.data() + 16)));
  EXPECT_EQ(lines[1], second);
  EXPECT_EQ(lines[0].substr(16), ": 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n");
  km::DebugClear();
  DumpBytes(bytes.data(), 0);
  EXPECT_EQ(km::DebugRecordCount(), 0u);
}

// A host packet is gathered across its buffers, at most 150 bytes of it.
TEST_F(DumpTest, SpecialPacketGathersItsBuffers) {
  LoadWith(0x2, {});
  const frames::Bytes segment = TcpSegment(0x18, 200);  // 254 bytes
  std::vector<frames::Bytes> pieces = {{segment.begin(), segment.begin() + 14},
                                       {segment.begin() + 14, segment.begin() + 100},
                                       {segment.begin() + 100, segment.end()}};
  QZPACKET* packet = nullptr;
  ASSERT_EQ(AllocatePacket(0, &packet), QZ_STATUS_SUCCESS);
  for (size_t i = pieces.size(); i-- > 0;) {
    QZFRAGMENT* buffer = nullptr;
    ASSERT_EQ(AllocateBuffer(static_cast<ULONG>(pieces[i].size()), pieces[i].data(), &buffer, 1), QZ_STATUS_SUCCESS);
    QzZelAddFragToPacketHead(packet, buffer);
  }
  km::DebugClear();
  DumpSpecialPacket(packet);
  FreePacket(packet, 1);
  const std::string out = AllPrinted();
  EXPECT_EQ(out.rfind("Dumping a special packet\nEthernet Header\n", 0), 0u);
  EXPECT_NE(out.find("Psh Ack "), std::string::npos);
  // 150 bytes: 96 of data after the 54 of headers, six full lines.
  size_t full = 0;
  for (size_t at = 0; (at = out.find("AB AB AB AB AB AB AB AB  AB", at)) != std::string::npos; at++) full++;
  EXPECT_EQ(full, 6u);
}

}  // namespace
}  // namespace vyraim_test
