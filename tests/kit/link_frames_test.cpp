// The builder's link variants and IPv6, against bytes worked out apart from
// it (checksums included), and the decoder's reading of the same frames.
#include <gtest/gtest.h>

#include "frames/build.h"
#include "frames/decode.h"

namespace kit {
namespace {

frames::FrameFields Raw(frames::LinkFields link) {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.eth.dst = {0x02, 0, 0, 0, 0, 0x09};
  fields.link = std::move(link);
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = {10, 1, 2, 3};
  fields.ipv4->id = 0x1234;
  fields.ipv4->protocol = 253;  // for experiments: no transport header
  fields.payload = {0xde, 0xad, 0xbe, 0xef};
  return fields;
}

frames::FrameFields Ipv6Udp() {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.eth.dst = {0x02, 0, 0, 0, 0, 0x09};
  fields.ipv6 = frames::Ipv6Fields{};
  fields.ipv6->src = *frames::ParseIpv6("fd00::5");
  fields.ipv6->dst = *frames::ParseIpv6("fd00::1");
  fields.transport = frames::UdpFields{5353, 53, {}, {}};
  fields.payload = {'p', 'i', 'n', 'g'};
  return fields;
}

TEST(LinkFrames, VariantsComeOutAsKnownBytesAndReadBack) {
  const std::string macs = "02:00:00:00:00:01 > 02:00:00:00:00:09 ";
  const std::string ip = "IPv4 10.0.0.5 > 10.1.2.3 ttl 64 id 4660 len 24 ip-csum ok, protocol 253, 4 bytes";
  const struct {
    const char* why;
    frames::FrameFields fields;
    std::string hex;
    std::string reading;
  } cases[] = {
      // The 802.3 length counts from the LLC header to the end: 36 bytes.
      {"802.3 with SNAP, then a VLAN tag", Raw({true, {100}, {}}),
       "020000000009020000000001" "0024" "aaaa03000000" "8100" "0064" "0800"
       "450000181234000040fd51ad0a0000050a010203" "deadbeef",
       macs + "802.3 snap vlan 100 " + ip},
      // The PPPoE length counts PPP's protocol field and the datagram.
      {"a PPPoE session", Raw({false, {}, 1}),
       "020000000009020000000001" "8864" "1100" "0001" "001a" "0021"
       "450000181234000040fd51ad0a0000050a010203" "deadbeef",
       macs + "pppoe session 1 " + ip},
      {"IPv6 carrying UDP", Ipv6Udp(),
       "020000000009020000000001" "86dd" "60000000" "000c" "11" "40"
       "fd000000000000000000000000000005" "fd000000000000000000000000000001"
       "14e90035000c11e0" "70696e67",
       macs + "IPv6 fd00::5 > fd00::1 hlim 64 len 12, UDP 5353 > 53 len 12 udp-csum ok, 4 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(frames::Validate(c.fields), "");
    const frames::Bytes frame = frames::Build(c.fields);
    EXPECT_EQ(frames::HexText(frame), c.hex);
    EXPECT_EQ(frames::Describe(frame.data(), frame.size()), c.reading);
  }
}

TEST(LinkFrames, FieldsThatCannotBeBuiltAreRefused) {
  frames::FrameFields icmp6 = Ipv6Udp();
  icmp6.transport = frames::IcmpFields{};
  frames::FrameFields oddExtension = Ipv6Udp();
  oddExtension.ipv6->nextHeader = 0;
  oddExtension.ipv6->extensions = {17, 0, 1, 4};
  frames::FrameFields long8023 = Raw({true, {}, {}});
  long8023.payload.resize(1500);
  frames::FrameFields pppArp;
  pppArp.link.pppoeSession = 1;
  pppArp.arp = frames::ArpFields{};
  frames::FrameFields both = Ipv6Udp();
  both.ipv4 = frames::Ipv4Fields{};
  const struct {
    const char* why;
    frames::FrameFields fields;
    std::string refusal;
  } cases[] = {
      {"ICMP's checksum differs over IPv6", icmp6, "icmp is built over ipv4 only"},
      {"extension headers come in 8-byte units", oddExtension, "ipv6 extension headers must be a multiple of 8 bytes"},
      {"an 802.3 length stops at 1500", long8023, "an 802.3 frame carries at most 1500 bytes"},
      {"PPP has no protocol number for ARP here", pppArp, "a pppoe frame without ipv4 or ipv6 needs a type"},
      {"one network layer per frame", both, "a frame has one of arp, ipv4 and ipv6"},
  };
  for (const auto& c : cases) EXPECT_EQ(frames::Validate(c.fields), c.refusal) << c.why;
}

}  // namespace
}  // namespace kit
