// The ICMP tunnel: the plug-in's wrapped echo requests read back to what
// the application sent, and the replies wrapped as the plug-in unwraps
// them (an IPv4 packet to the application, its header checksum right).
#include <gtest/gtest.h>

#include "frames/build.h"
#include "frames/checksum.h"
#include "tunnel.h"

namespace vyagent {
namespace {

// An IPv4 packet built by the frame builder, without its Ethernet header.
std::vector<uint8_t> Packet(frames::Ipv4 src, frames::Ipv4 dst, uint8_t type, uint16_t id, uint16_t seq,
                            bool moreFragments = false) {
  frames::FrameFields f;
  frames::Ipv4Fields ip;
  ip.src = src;
  ip.dst = dst;
  ip.moreFragments = moreFragments;
  f.ipv4 = ip;
  frames::IcmpFields icmp;
  icmp.type = type;
  icmp.id = id;
  icmp.seq = seq;
  f.transport = icmp;
  // Four bytes, which with 20 of IPv4 header and 8 of ICMP header make a 32-byte packet; the
  // length cases below build on that.
  f.payload = {'p', 'i', 'n', 'g'};
  const frames::Bytes frame = frames::Build(f);
  // Drops the 14-byte Ethernet header, so index 0 is the IPv4 version byte and index 20 the ICMP
  // type.
  return std::vector<uint8_t>(frame.begin() + 14, frame.end());
}

std::vector<uint8_t> Wrapped(const std::vector<uint8_t>& packet, uint8_t protocol = 1) {
  // Byte 20 is the ICMP type behind a 20-byte IPv4 header. A packet too short to have one gets 0,
  // which lets Wrapped({}) produce a bare tunnel header without reading past the end.
  const TunnelHeader header = TunnelHeaderFor(protocol, packet.size() > 20 ? packet[20] : 0);
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

TEST(AgentTunnel, AWrappedEchoRequestGivesTheICMPMessageAsSent) {
  const std::vector<uint8_t> packet = Packet({10, 77, 0, 5}, {10, 88, 0, 10}, 8, 0x1234, 7);
  std::string why;
  // Both temporaries hold the same bytes and live until the full expression ends, so the pointer
  // of one may go with the size of the other.
  const std::optional<EchoRequest> echo = UnwrapEchoRequest(Wrapped(packet).data(), Wrapped(packet).size(), &why);
  ASSERT_TRUE(echo) << why;
  EXPECT_EQ(echo->source, 0x0A4D0005u);
  EXPECT_EQ(echo->destination, 0x0A58000Au);
  EXPECT_EQ(echo->id, 0x1234);
  EXPECT_EQ(echo->sequence, 7);
  // The expected message starts behind the 20-byte IPv4 header and runs to the end, payload
  // included.
  EXPECT_EQ(echo->icmp, std::vector<uint8_t>(packet.begin() + 20, packet.end()));
}

TEST(AgentTunnel, AnythingButAWholeEchoRequestIsRefused) {
  const std::vector<uint8_t> good = Packet({10, 77, 0, 5}, {10, 88, 0, 10}, 8, 1, 1);
  std::vector<uint8_t> longerThanSent = good;
  // Byte 3 is the low byte of the IPv4 total length: 32 becomes 33 while only 32 bytes are there.
  longerThanSent[3] = static_cast<uint8_t>(longerThanSent[3] + 1);  // total length past the bytes
  std::vector<uint8_t> shortHeader = good;
  // Version 4 with a header length of 4 words, or 16 bytes, below the IPv4 minimum of 20.
  shortHeader[0] = 0x44;
  std::vector<uint8_t> tcp = good;
  // Changes only the inner protocol; the tunnel header still says ICMP. The "header says TCP" case
  // is the reverse, so each of the two places has to be checked.
  tcp[9] = 6;
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* says;
  } cases[] = {
      {"no header", {0, 0, 1, 0}, "tunnel header"},
      {"header alone", Wrapped({}), "IPv4"},
      {"truncated", Wrapped(std::vector<uint8_t>(good.begin(), good.end() - 1)), "IPv4"},
      {"total length past the bytes", Wrapped(longerThanSent), "IPv4"},
      {"header length 16", Wrapped(shortHeader), "IPv4"},
      {"inner TCP", Wrapped(tcp), "not ICMP"},
      {"header says TCP", Wrapped(good, 6), "not ICMP"},
      {"echo reply", Wrapped(Packet({10, 77, 0, 5}, {10, 88, 0, 10}, 0, 1, 1)), "echo request"},
      {"first fragment", Wrapped(Packet({10, 77, 0, 5}, {10, 88, 0, 10}, 8, 1, 1, true)), "fragment"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(UnwrapEchoRequest(c.payload.data(), c.payload.size(), &why)) << c.name;
    // Matching the reason shows that a case failed at the check it was built for and not at an
    // earlier one.
    EXPECT_NE(why.find(c.says), std::string::npos) << c.name << " said: " << why;
  }
}

TEST(AgentTunnel, AReplyIsWrappedToTheApplicationWithItsHeaderChecksumRight) {
  // As the raw socket in the tunnel namespace returns it: to the agent's
  // own address there.
  const std::vector<uint8_t> reply = Packet({10, 88, 0, 10}, {10, 88, 0, 1}, 0, 0x1234, 7);
  const std::optional<EchoReply> read = ReadEchoReply(reply.data(), reply.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->source, 0x0A58000Au);
  EXPECT_EQ(read->id, 0x1234);
  EXPECT_EQ(read->sequence, 7);

  const std::vector<uint8_t> wrapped = WrapReply(reply.data(), reply.size(), 0x0A4D0005);
  ASSERT_EQ(wrapped.size(), kTunnelHeaderLength + reply.size());
  EXPECT_EQ(std::vector<uint8_t>(wrapped.begin(), wrapped.begin() + 8), (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 0}));
  const uint8_t* ip = wrapped.data() + kTunnelHeaderLength;
  EXPECT_EQ(std::vector<uint8_t>(ip + 16, ip + 20), (std::vector<uint8_t>{10, 77, 0, 5}));
  EXPECT_EQ(std::vector<uint8_t>(ip + 12, ip + 16), (std::vector<uint8_t>{10, 88, 0, 10}));
  // Summed over a header that includes its own checksum field, a right checksum gives 0. The
  // destination has changed, so the old checksum would not.
  EXPECT_EQ(frames::InternetChecksum(ip, 20), 0);
  // The ICMP message is the server's, byte for byte.
  EXPECT_EQ(std::vector<uint8_t>(ip + 20, wrapped.data() + wrapped.size()),
            std::vector<uint8_t>(reply.begin() + 20, reply.end()));
}

TEST(AgentTunnel, OnlyWholeEchoRepliesAreReadBack) {
  const std::vector<uint8_t> request = Packet({10, 88, 0, 1}, {10, 88, 0, 10}, 8, 1, 1);
  // A first fragment has a complete ICMP header but not all of the data, so the header alone must
  // not be enough.
  const std::vector<uint8_t> fragment = Packet({10, 88, 0, 10}, {10, 88, 0, 1}, 0, 1, 1, true);
  const std::vector<uint8_t> reply = Packet({10, 88, 0, 10}, {10, 88, 0, 1}, 0, 1, 1);
  EXPECT_FALSE(ReadEchoReply(request.data(), request.size()));  // our own request, seen on loopback
  EXPECT_FALSE(ReadEchoReply(fragment.data(), fragment.size()));
  // 20 bytes of IPv4 header and 7 of ICMP, one short of a whole echo header.
  EXPECT_FALSE(ReadEchoReply(reply.data(), 27));
  // One byte short of an IPv4 header: the result is an empty vector, not a tunnel header with
  // nothing useful behind it.
  EXPECT_TRUE(WrapReply(reply.data(), 19, 1).empty());
}

}  // namespace
}  // namespace vyagent
