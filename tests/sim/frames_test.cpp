// The frame builder and decoder that the tool and these tests share, and
// the scenario shorthand that reaches the builder.
#include "captures.h"
#include "frames/build.h"
#include "frames/check.h"
#include "frames/checksum.h"
#include "frames/decode.h"
#include "sim_run.h"

namespace sim_test {
namespace {

using frames::Bytes;

Bytes FromHex(const std::string& hex) {
  std::string why;
  auto bytes = frames::ParseHex(hex, &why);
  EXPECT_TRUE(bytes) << why;
  return bytes.value_or(Bytes{});
}

// An independent check of a transport checksum: the one's-complement sum
// of the pseudo-header and the whole segment, checksum included, is 0xFFFF.
uint16_t SumWithPseudoHeader(const Bytes& frame) {
  const size_t ip = 14;
  const size_t header = static_cast<size_t>(frame[ip] & 0xF) * 4;
  const size_t total = static_cast<size_t>(frame[ip + 2] << 8 | frame[ip + 3]);
  uint32_t sum = 0;
  for (size_t i = ip + 12; i < ip + 20; i += 2) sum += static_cast<uint32_t>(frame[i] << 8 | frame[i + 1]);
  sum += frame[ip + 9];
  sum += static_cast<uint32_t>(total - header);
  for (size_t i = ip + header; i < ip + total; i += 2) {
    const uint32_t low = i + 1 < ip + total ? frame[i + 1] : 0;
    sum += static_cast<uint32_t>(frame[i] << 8) | low;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

frames::FrameFields Ip(frames::Transport transport, size_t payload) {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = {192, 168, 7, 9};
  fields.transport = transport;
  for (size_t i = 0; i < payload; i++) fields.payload.push_back(static_cast<uint8_t>(0x30 + i));
  return fields;
}

TEST(SimFrames, TheChecksumMatchesRfc1071sExample) {
  const Bytes words = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(frames::SumWords(words.data(), words.size()), 0xddf2u);
  EXPECT_EQ(frames::InternetChecksum(words.data(), words.size()), 0x220d);
}

TEST(SimFrames, AnIpv4HeaderComesOutAsAKnownGoodOne) {
  // 192.168.0.1 > 192.168.0.199, UDP, 115 bytes, DF, ttl 64: checksum b861.
  frames::FrameFields fields = Ip(frames::UdpFields{1, 2, {}, {}}, 115 - 28);
  fields.ipv4->src = {192, 168, 0, 1};
  fields.ipv4->dst = {192, 168, 0, 199};
  fields.ipv4->dontFragment = true;
  const Bytes frame = frames::Build(fields);
  ASSERT_EQ(frame.size(), 14u + 115u);
  EXPECT_EQ(Hex(Bytes(frame.begin() + 14, frame.begin() + 34)), "4500007300004000" "4011b861" "c0a80001c0a800c7");
}

TEST(SimFrames, AnArpRequestMatchesTheBytesOnTheWire) {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.arp = frames::ArpFields{1, {}, {10, 0, 0, 5}, {}, {10, 0, 0, 1}};
  EXPECT_EQ(Hex(frames::Build(fields)),
            "ffffffffffff020000000001" "0806" "0001080006040001" "020000000001" "0a000005" "000000000000"
            "0a000001");
}

TEST(SimFrames, TransportChecksumsAndLengthsAreRight) {
  struct Case {
    const char* why;
    frames::FrameFields fields;
    size_t headers;  // IPv4 and transport
  };
  frames::TcpFields tcp{40000, 443, 7, 9, 0x12, 1024, 0, FromHex("020405b4"), {}};
  const Case cases[] = {
      {"TCP with options and an odd payload", Ip(tcp, 5), 20 + 24},
      {"UDP", Ip(frames::UdpFields{5353, 53, {}, {}}, 3), 20 + 8},
      {"ICMP echo", Ip(frames::IcmpFields{8, 0, 1, 2, {}}, 7), 20 + 8},
  };
  for (const Case& c : cases) {
    const Bytes frame = frames::Build(c.fields);
    ASSERT_TRUE(frames::Validate(c.fields).empty()) << c.why;
    ASSERT_EQ(frame.size(), 14 + c.headers + c.fields.payload.size()) << c.why;
    EXPECT_EQ(frame[14 + 2] << 8 | frame[14 + 3], c.headers + c.fields.payload.size()) << c.why;
    EXPECT_EQ(frames::InternetChecksum(frame.data() + 14, 20), 0) << c.why;
    if (std::holds_alternative<frames::IcmpFields>(c.fields.transport)) {
      EXPECT_EQ(frames::InternetChecksum(frame.data() + 34, frame.size() - 34), 0) << c.why;
    } else {
      EXPECT_EQ(SumWithPseudoHeader(frame), 0xFFFF) << c.why;
    }
    EXPECT_EQ(frames::Describe(frame.data(), frame.size()).find("BAD"), std::string::npos) << c.why;
    // One payload bit changed: the decoder sees the transport checksum fail.
    Bytes damaged = frame;
    damaged.back() ^= 0x01;
    EXPECT_NE(frames::Describe(damaged.data(), damaged.size()).find("-csum BAD"), std::string::npos) << c.why;
  }
}

TEST(SimFrames, TheDecoderReadsEachLayer) {
  frames::FrameFields fragment = Ip(std::monostate{}, 16);
  fragment.ipv4->protocol = 17;
  fragment.ipv4->offset = 1480;
  fragment.ipv4->moreFragments = true;
  frames::FrameFields first = Ip(frames::UdpFields{999, 53, 1480 + 8, {}}, 24);
  first.ipv4->moreFragments = true;
  frames::FrameFields wrongIp = Ip(frames::TcpFields{1, 2, 0, 0, 0x02, 100, 0, {}, {}}, 0);
  wrongIp.ipv4->checksum = 0x1234;
  frames::FrameFields reply;
  reply.arp = frames::ArpFields{2, frames::Mac{0x02, 0, 0, 0, 0, 0x07}, {10, 0, 0, 1}, {}, {10, 0, 0, 5}};
  const struct {
    frames::FrameFields fields;
    std::string want;
  } cases[] = {
      {Ip(frames::TcpFields{40000, 80, 1, 0, 0x12, 512, 0, {}, {}}, 0),
       "02:00:00:00:00:01 > ff:ff:ff:ff:ff:ff IPv4 10.0.0.5 > 192.168.7.9 ttl 64 id 0 len 40 ip-csum ok, "
       "TCP 40000 > 80 [SA] seq 1 ack 0 win 512 tcp-csum ok, 0 bytes"},
      {fragment, "02:00:00:00:00:01 > ff:ff:ff:ff:ff:ff IPv4 10.0.0.5 > 192.168.7.9 ttl 64 id 0 len 36 MF "
                 "frag-offset 1480 ip-csum ok, fragment of protocol 17, 16 bytes"},
      {first, "02:00:00:00:00:01 > ff:ff:ff:ff:ff:ff IPv4 10.0.0.5 > 192.168.7.9 ttl 64 id 0 len 52 MF "
              "frag-offset 0 ip-csum ok, UDP 999 > 53 len 1488 udp-csum unchecked (fragment), 24 bytes"},
      {wrongIp, "02:00:00:00:00:01 > ff:ff:ff:ff:ff:ff IPv4 10.0.0.5 > 192.168.7.9 ttl 64 id 0 len 40 "
                "ip-csum BAD (0x1234, want 0xa91a), TCP 1 > 2 [S] seq 0 ack 0 win 100 tcp-csum ok, 0 bytes"},
      {reply, "00:00:00:00:00:00 > ff:ff:ff:ff:ff:ff ARP reply 10.0.0.1 is-at 02:00:00:00:00:07 to 10.0.0.5"},
  };
  for (const auto& c : cases) {
    const Bytes frame = frames::Build(c.fields);
    EXPECT_EQ(frames::Describe(frame.data(), frame.size()), c.want);
  }
  const Bytes whole = frames::Build(cases[0].fields);
  const Bytes truncated(whole.begin(), whole.begin() + 40);
  EXPECT_NE(frames::Describe(truncated.data(), truncated.size()).find("truncated"), std::string::npos);
}

// A UDP datagram of 48 bytes cut at offsets 0, 24 and 40, each piece a
// frame of its own.
std::vector<Bytes> Fragments(uint16_t id, const Bytes& datagram) {
  std::vector<Bytes> frames;
  const size_t cuts[] = {0, 24, 40, datagram.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); i++) {
    frames::FrameFields fields = Ip(std::monostate{}, 0);
    fields.ipv4->id = id;
    fields.ipv4->protocol = 17;
    fields.ipv4->offset = static_cast<uint16_t>(cuts[i]);
    fields.ipv4->moreFragments = i + 2 < std::size(cuts);
    fields.payload.assign(datagram.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                          datagram.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
    frames.push_back(frames::Build(fields));
  }
  return frames;
}

TEST(SimFrames, FragmentsPutTogetherHaveTheirChecksumChecked) {
  const Bytes whole = frames::Build(Ip(frames::UdpFields{5000, 5001, {}, {}}, 40));
  const Bytes datagram(whole.begin() + 14 + 20, whole.end());
  ASSERT_EQ(datagram.size(), 48u);
  const std::vector<Bytes> good = Fragments(77, datagram);
  Bytes damaged = datagram;
  damaged[30] ^= 0x01;  // in the second piece
  const std::vector<Bytes> bad = Fragments(78, damaged);
  Bytes unsummed = datagram;
  unsummed[6] = unsummed[7] = 0;
  struct Case {
    const char* why;
    std::vector<Bytes> frames;
    size_t whole;
    size_t wrong;
  };
  const Case cases[] = {
      {"in order", good, 1, 0},
      {"out of order, a piece twice, a frame that is no fragment among them",
       {good[2], whole, good[0], good[2], good[1]}, 1, 0},
      {"a middle piece missing", {good[0], good[2]}, 0, 0},
      {"the last piece missing", {good[0], good[1]}, 0, 0},
      {"a byte changed in the middle", bad, 1, 1},
      {"two datagrams, one of them wrong", {good[0], bad[0], good[1], bad[1], good[2], bad[2]}, 2, 1},
      {"no UDP checksum", Fragments(79, unsummed), 1, 0},
  };
  for (const Case& c : cases) {
    const frames::check::Reassembled r = frames::check::CheckReassembled(c.frames);
    EXPECT_EQ(r.whole, c.whole) << c.why;
    EXPECT_EQ(r.wrong.size(), c.wrong) << c.why;
  }
  EXPECT_EQ(frames::check::CheckReassembled(bad).wrong.at(0),
            "datagram 78 10.0.0.5 > 192.168.7.9: the checksum over its 48 bytes is wrong");
}

using SimShorthand = SimTest;

// The scenario's frame objects build what the builder builds from the same
// fields: the sent capture holds the bytes.
TEST_F(SimShorthand, FramesFromFieldsAreTheBuildersFrames) {
  frames::FrameFields tcp = Ip(frames::TcpFields{40000, 443, 1000, 2000, 0x18, 8192, 5, FromHex("01010101"), {}}, 3);
  tcp.eth.dst = {0x02, 0, 0, 0, 0, 0x99};
  tcp.ipv4->tos = 0x10;
  tcp.ipv4->ttl = 3;
  tcp.ipv4->id = 77;
  tcp.ipv4->dontFragment = true;
  frames::FrameFields udp = Ip(frames::UdpFields{68, 67, {}, 0}, 2);
  udp.padTo = 60;
  frames::FrameFields icmp = Ip(frames::IcmpFields{3, 1, 0, 0, {}}, 0);
  frames::FrameFields raw = Ip(std::monostate{}, 8);
  raw.ipv4->protocol = 1;
  raw.ipv4->moreFragments = true;
  raw.ipv4->offset = 8;
  raw.ipv4->options = FromHex("94040000");
  frames::FrameFields arp;
  arp.eth = {frames::kBroadcast, {0x02, 0, 0, 0, 0, 0x01}, {}};
  arp.arp = frames::ArpFields{2, frames::Mac{0x02, 0, 0, 0, 0, 0x05}, {10, 0, 0, 5}, {0x02, 0, 0, 0, 0, 0x09},
                            {10, 0, 0, 9}};
  const std::string ip = R"("src":"10.0.0.5","dst":"192.168.7.9")";
  const std::string eth = R"("src":"02:00:00:00:00:01")";
  const std::vector<std::pair<std::string, frames::FrameFields>> cases = {
      {R"({"src":"02:00:00:00:00:01","dst":"02:00:00:00:00:99","ipv4":{)" + ip +
           R"(,"tos":16,"ttl":3,"id":77,"df":true},"tcp":{"sport":40000,"dport":443,"seq":1000,"ack":2000,)"
           R"("flags":"PA","window":8192,"urgent":5,"options":"01 01 01 01"},"payload":"303132"})",
       tcp},
      {"{" + eth + R"(,"ipv4":{)" + ip + R"(},"udp":{"sport":68,"dport":67,"checksum":0},"payload":"3031","pad_to":60})",
       udp},
      {"{" + eth + R"(,"ipv4":{)" + ip + R"(},"icmp":{"type":3,"code":1}})", icmp},
      {"{" + eth + R"(,"ipv4":{)" + ip + R"(,"proto":1,"mf":true,"offset":8,"options":"94040000"},)"
                   R"("payload":"3031323334353637"})",
       raw},
      {"{" + eth + R"(,"arp":{"op":"reply","sender_mac":"02:00:00:00:00:05","sender_ip":"10.0.0.5",)"
                   R"("target_mac":"02:00:00:00:00:09","target_ip":"10.0.0.9"}})",
       arp},
  };
  std::vector<std::string> lines = {kQuietFlags, kBindEth0};
  for (const auto& [object, fields] : cases) {
    lines.push_back(R"({"op":"send","adapter":"eth0","frame":)" + object + "}");
  }
  const SimRun run = Run(Lines(lines), {"--pcap", Path("out"), "SCENARIO"});
  ASSERT_EQ(run.exit, 0) << run.err;

  const std::vector<Captured> sent = Of(ReadBack(Path("out/eth0.pcapng")), "send");
  ASSERT_EQ(sent.size(), std::size(cases));
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(Hex(sent[i].data), Hex(frames::Build(cases[i].second))) << cases[i].first;
  }
}

}  // namespace
}  // namespace sim_test
