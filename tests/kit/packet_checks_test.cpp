// The packet checks: right frames pass every check, and each fault a check
// looks for comes out as one line that says what is wrong.
#include <gtest/gtest-spi.h>

#include <cstdio>

#include "frames/build.h"
#include "packet_checks.h"

namespace kit {
namespace {

using namespace frames::check;
using frames::Bytes;

// 10.0.0.5:40000 > 10.2.3.4:80, a TCP SYN carrying two bytes.
frames::FrameFields Syn() {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.eth.dst = {0x02, 0, 0, 0, 0, 0x09};
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = {10, 2, 3, 4};
  fields.ipv4->id = 7;
  fields.transport = frames::TcpFields{40000, 80, 1, 0, 0x02, 65535, 0, {}, {}};
  fields.payload = {0xab, 0xcd};
  return fields;
}

Bytes SynFrame() { return frames::Build(Syn()); }

std::string Hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

uint16_t At16(const Bytes& frame, size_t at) { return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]); }

TEST(PacketChecks, RightFramesPassEveryCheck) {
  EXPECT_FRAME(SynFrame(), Ethernet(Src("02:00:00:00:00:01"), Dst("02:00:00:00:00:09"), Type(0x0800), Vlans({})),
               Ipv4(Src("10.0.0.5"), Dst("10.2.3.4"), Protocol(6), Ttl(64), Id(7), Length(42), FragmentOffset(0),
                    MoreFragments(false)),
               Tcp(SrcPort(40000), DstPort(80), Flags("S"), Seq(1), Ack(0), Window(65535)),
               Payload({0xab, 0xcd}), ChecksumsValid(), SameAs(SynFrame()));

  frames::FrameFields dns;
  dns.link.vlans = {100};
  dns.ipv6 = frames::Ipv6Fields{};
  dns.ipv6->src = *frames::ParseIpv6("fd00::5");
  dns.ipv6->dst = *frames::ParseIpv6("fd00::1");
  dns.transport = frames::UdpFields{5353, 53, {}, {}};
  dns.payload = {0, 1, 0, 0};
  EXPECT_FRAME(frames::Build(dns), Ethernet(Vlans({100}), Type(0x86DD)),
               Ipv6(Src("fd00::5"), Dst("fd00::1"), Protocol(17), Ttl(64), Length(12)),
               Udp(SrcPort(5353), DstPort(53), Length(12)), Payload({0, 1, 0, 0}), ChecksumsValid());

  frames::FrameFields echo = Syn();
  echo.transport = frames::IcmpFields{8, 0, 1, 2, {}};
  EXPECT_FRAME(frames::Build(echo), Ipv4(Protocol(1)), Icmp(Type(8), Code(0)), ChecksumsValid());

  frames::FrameFields arp;
  arp.arp = frames::ArpFields{1, {}, {10, 0, 0, 5}, {}, {10, 0, 0, 1}};
  EXPECT_FRAME(frames::Build(arp), Ethernet(Type(0x0806), Dst("ff:ff:ff:ff:ff:ff")),
               Arp(Op(1), SenderIp("10.0.0.5"), TargetIp("10.0.0.1")));
}

TEST(PacketChecks, EachFaultIsNamedInALine) {
  const Bytes good = SynFrame();
  const uint16_t ipSum = At16(good, 14 + 10);
  const uint16_t tcpSum = At16(good, 14 + 20 + 16);
  frames::FrameFields badTcp = Syn();
  std::get<frames::TcpFields>(badTcp.transport).checksum = 0x1234;
  frames::FrameFields unfilledIp = Syn();
  unfilledIp.ipv4->checksum = 0;
  frames::FrameFields otherPort = Syn();
  std::get<frames::TcpFields>(otherPort.transport).dstPort = 81;
  const Bytes other = frames::Build(otherPort);
  const Bytes cutInTcp(good.begin(), good.begin() + 40);
  const Bytes cutInPayload(good.begin(), good.end() - 1);
  const struct {
    const char* why;
    Bytes frame;
    Check check;
    Mismatches want;
  } cases[] = {
      {"a TCP checksum that is not the sum", frames::Build(badTcp), ChecksumsValid(),
       {"TCP checksum is 0x1234, want " + Hex16(tcpSum)}},
      {"an IPv4 checksum left unfilled", frames::Build(unfilledIp), ChecksumsValid(),
       {"IPv4 checksum is 0x0000, want " + Hex16(ipSum)}},
      {"a capture that ends in the payload", cutInPayload, ChecksumsValid(),
       {"TCP checksum cannot be checked: the capture ends early"}},
      {"another port", good, Tcp(DstPort(443)), {"TCP destination port is 80, want 443"}},
      {"a flag too few", good, Tcp(Flags("SA")), {"TCP flags are [S], want [SA]"}},
      {"another address", good, Ipv4(Dst("10.2.3.5")), {"IPv4 destination is 10.2.3.4, want 10.2.3.5"}},
      {"two faults in one layer, two lines", good, Tcp(SrcPort(1), DstPort(2)),
       {"TCP source port is 40000, want 1", "TCP destination port is 80, want 2"}},
      {"a layer the frame does not have", good, Udp(DstPort(53)), {"no UDP header in the frame"}},
      {"a capture that ends in the TCP header", cutInTcp, Tcp(DstPort(80)), {"no TCP header: TCP truncated"}},
      {"another payload", good, Payload({0xab, 0xce}), {"payload is abcd (2 bytes), want abce (2 bytes)"}},
      {"a frame that differs in one byte", good, SameAs(other),
       {"frame differs at byte 37 (0x50, want 0x51); want " + frames::Describe(other.data(), other.size())}},
      // A mistake in the test itself is named too, rather than passing.
      {"address text that is no address", good, Ipv4(Src("10.0.0.256")),
       {"IPv4 source: \"10.0.0.256\" is no address of this kind"}},
      {"a letter that is no TCP flag", good, Tcp(Flags("SX")), {"TCP flags: 'X' is none of FSRPAUEC"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Differences(c.frame, c.check), c.want) << c.why;
  }
}

// The gtest form names the frame's expression, reads the frame and lists the
// differences.
TEST(PacketChecks, AFailedExpectationReadsTheFrameAndListsEachDifference) {
  EXPECT_NONFATAL_FAILURE(EXPECT_FRAME(SynFrame(), Tcp(DstPort(443)), Ipv4(Ttl(3))),
                          "SynFrame() is 02:00:00:00:00:01 > 02:00:00:00:00:09 IPv4 10.0.0.5 > 10.2.3.4 ttl 64 "
                          "id 7 len 42 ip-csum ok, TCP 40000 > 80 [S] seq 1 ack 0 win 65535 tcp-csum ok, 2 bytes\n"
                          "  TCP destination port is 80, want 443\n"
                          "  IPv4 time to live is 64, want 3");
  EXPECT_FATAL_FAILURE(ASSERT_FRAME(SynFrame(), Udp()), "no UDP header in the frame");
}

}  // namespace
}  // namespace kit
