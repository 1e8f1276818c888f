// TunnelPort datagrams read back: which frames carry a wrapped packet, and
// how the packet inside reads.
#include <gtest/gtest.h>

#include "frames/build.h"
#include "tunnel.h"

namespace sim_test {
namespace {

const sim::AgentView kAgent{9001, 9003, {172, 16, 0, 1}};

// An echo request of 84 bytes from the application to a tunnelled address.
frames::Bytes Echo() {
  frames::FrameFields fields;
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = {10, 2, 3, 4};
  fields.ipv4->id = 1;
  fields.transport = frames::IcmpFields{8, 0, 7, 1, {}};
  fields.payload.assign(56, 0x61);
  frames::Bytes frame = frames::Build(fields);
  return frames::Bytes(frame.begin() + 14, frame.end());
}

struct Outer {
  frames::Ipv4 src{172, 16, 0, 1};
  frames::Ipv4 dst{10, 0, 0, 5};
  uint16_t sport = 9003;
  uint16_t dport = 9003;
  uint16_t offset = 0;
};

frames::Bytes Datagram(const Outer& o, const frames::Bytes& payload) {
  frames::FrameFields fields;
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = o.src;
  fields.ipv4->dst = o.dst;
  fields.ipv4->offset = o.offset;
  if (o.offset) {
    fields.ipv4->protocol = 17;
  } else {
    fields.transport = frames::UdpFields{o.sport, o.dport, {}, {}};
  }
  fields.payload = payload;
  return frames::Build(fields);
}

frames::Bytes Wrap(const frames::Bytes& inner) {
  const sim::TunnelHeader header = sim::TunnelHeaderFor(inner);
  frames::Bytes payload(header.size() + inner.size());
  std::copy(header.begin(), header.end(), payload.begin());
  std::copy(inner.begin(), inner.end(), payload.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return payload;
}

TEST(Wrapped, TheTunnelHeaderNamesTheInnerProtocolAndIcmpType) {
  const sim::TunnelHeader header = sim::TunnelHeaderFor(Echo());
  EXPECT_EQ(frames::HexText(header.data(), header.size()), "0000010000080000");
  frames::Bytes udp = Echo();
  udp[9] = 17;  // not ICMP: no type
  const sim::TunnelHeader other = sim::TunnelHeaderFor(udp);
  EXPECT_EQ(frames::HexText(other.data(), other.size()), "0000110000000000");
  const sim::TunnelHeader none = sim::TunnelHeaderFor(frames::Bytes(19, 0x45));
  EXPECT_EQ(frames::HexText(none.data(), none.size()), "0000000000000000");
}

TEST(Wrapped, AFrameCarriesOneOnTunnelPortBetweenTheAgentAndTheAdapter) {
  const frames::Bytes echo = Echo();
  frames::Bytes notIpv4 = Wrap(echo);
  notIpv4[8] = 0x60;
  frames::Bytes shortOne = Wrap(echo);
  shortOne.resize(8 + 19);
  struct Case {
    const char* why;
    frames::Bytes frame;
    sim::AgentView agent;
    bool found;
  };
  const Case cases[] = {
      {"up from the agent's TunnelPort", Datagram({}, Wrap(echo)), kAgent, true},
      {"sent by the agent to its address", Datagram({{10, 0, 0, 5}, {172, 16, 0, 1}}, Wrap(echo)), kAgent, true},
      {"TunnelPort on one end only", Datagram({.dport = 5000}, Wrap(echo)), kAgent, true},
      {"no end is the agent's", Datagram({.src = {10, 9, 9, 9}}, Wrap(echo)), kAgent, false},
      {"neither port is TunnelPort", Datagram({.sport = 9001, .dport = 9001}, Wrap(echo)), kAgent, false},
      {"no tunnel port in the table", Datagram({}, Wrap(echo)), {9001, 0, {172, 16, 0, 1}}, false},
      {"too short for the header and an IPv4 header", Datagram({}, shortOne), kAgent, false},
      {"what follows the header is not IPv4", Datagram({}, notIpv4), kAgent, false},
      {"a later fragment has no UDP header to read", Datagram({.offset = 8}, Wrap(echo)), kAgent, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::FindWrapped(c.frame, c.agent).has_value(), c.found) << c.why;
  }
}

TEST(Wrapped, TheInnerPacketReadsOnItsOwn) {
  const auto wrapped = sim::FindWrapped(Datagram({}, Wrap(Echo())), kAgent);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->inner, Echo());
  EXPECT_EQ(sim::WrappedText(*wrapped, true),
            "wrapped to agent (tunnel icmp type 8): IPv4 10.0.0.5 > 10.2.3.4 ttl 64 id 1 len 84 ip-csum ok, "
            "ICMP echo request code 0 id 7 seq 1 icmp-csum ok, 56 bytes");
  const nlohmann::ordered_json j = sim::WrappedJson(*wrapped, false);
  EXPECT_EQ(j["direction"], "from_agent");
  EXPECT_EQ(j["header"], "0000010000080000");
  EXPECT_EQ(j["header_protocol"], 1);
  EXPECT_EQ(j["header_icmp_type"], 8);
  EXPECT_EQ(j["packet"], frames::HexText(Echo()));
  EXPECT_EQ(j["src"], "10.0.0.5");
  EXPECT_EQ(j["dst"], "10.2.3.4");
  EXPECT_EQ(j["icmp"]["seq"], 1);
  // A header not in the plug-in's form is shown as it stands.
  frames::Bytes odd = Wrap(Echo());
  odd[0] = 0xAB;
  const auto other = sim::FindWrapped(Datagram({}, odd), kAgent);
  ASSERT_TRUE(other);
  EXPECT_TRUE(sim::WrappedText(*other, false).starts_with("wrapped from agent (tunnel header ab00010000080000): "));
}

}  // namespace
}  // namespace sim_test
