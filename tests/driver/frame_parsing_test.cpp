// Frame parsing: link-layer variants, headers across buffers, missing
// headers, the ports, the verdict carried out, and the IPv6 DNS drop.
#include "classify_fixture.h"
#include "connection/entry_table.h"
#include "packet_checks.h"

namespace vyraim_test {
namespace {

using frames::check::SameAs;

using FrameParsingTest = ClassifyTest;

Bytes Cut(const Bytes& frame, size_t length) { return Bytes(frame.begin(), frame.begin() + static_cast<long>(length)); }

Bytes Slice(const Bytes& frame, size_t from, size_t to) {
  return Bytes(frame.begin() + static_cast<long>(from), frame.begin() + static_cast<long>(to));
}

const std::string kIpLine = "IP Daddr = 0x0302010A, Saddr = 0x0500000a, Protocol = 0x00000006\n";

TEST_F(FrameParsingTest, EveryLinkLayerLeadsToTheIpv4Header) {
  SetDebugFlags(DBG_FILTER);
  for (Link link : {Link::Ethernet, Link::Snap, Link::Vlan, Link::Pppoe, Link::SnapVlan}) {
    SCOPED_TRACE(static_cast<int>(link));
    km::DebugClear();
    EXPECT_FALSE(Parse(Frame(Packet(), link)));
    EXPECT_TRUE(Printed(kIpLine));
  }
  EXPECT_EQ(adapter_->PassedPackets, 5);
}

// Bytes 12-13 below 1514 are an 802.3 length: the type is in the SNAP header.
TEST_F(FrameParsingTest, EthernetTwoStartsAt1514) {
  SetDebugFlags(DBG_FILTER | DBG_WARN);
  Bytes snap = Frame(Packet(), Link::Snap);
  for (uint16_t length : {1500, 1513}) {
    snap[12] = static_cast<uint8_t>(length >> 8);
    snap[13] = static_cast<uint8_t>(length);
    km::DebugClear();
    Parse(snap);
    EXPECT_TRUE(Printed(kIpLine)) << length;
  }
  Bytes large = Frame(Packet());
  large[12] = 0x05;
  large[13] = 0xEA;  // 1514
  km::DebugClear();
  Parse(large);
  EXPECT_TRUE(Printed("FilterPacket: Handling an Ethernet II large packet.\n"));
  EXPECT_TRUE(Printed("Unsupported Packet Type = 0x05EA\n"));
}

// Each of these ends parsing and lets the frame go, with its message
// whatever the debug flags.
TEST_F(FrameParsingTest, MissingOrBadHeadersLetTheFrameGo) {
  Bytes pppoe = Frame(Packet(), Link::Pppoe);
  Bytes badCode = pppoe;
  badCode[15] = 0x09;
  Bytes badProtocol = pppoe;
  badProtocol[20] = 0x00;
  badProtocol[21] = 0x57;
  frames::FrameFields options = Packet();
  options.ipv4->options = Bytes(12, 1);  // three no-operation words
  struct Case {
    const char* line;
    Bytes frame;
  } cases[] = {
      {"FilterPacket: No Mac header!\n", Bytes(10, 0)},
      {"FilterPacket: Failed to get full MAC!\n", Cut(Frame(Packet(), Link::Snap), 18)},
      {"FilterPacket: Failed to get PPPOE header\n", Cut(pppoe, 17)},
      {"FilterPacket: Bad PPPOE version.\n", badCode},
      {"FilterPacket: Failed to get PPP header\n", Cut(pppoe, 21)},
      {"FilterPacket: Bad PPP header\n", badProtocol},
      {"FilterPacket: Failed to get VLAN header.\n", Cut(Frame(Packet(), Link::Vlan), 16)},
      {"FilterPacket: Failed to get IP v6 header\n", Cut(Ipv6Frame(17, 53), 40)},
      {"FilterPacket: Failed to get IP header\n", Cut(Frame(Packet()), 30)},
      {"FilterPacket: Failed to get IP header\n", Cut(Frame(options), 40)},
      {"Bogus ICMP packet!\n", Frame(WithoutTransport(Packet(1)))},
      {"Bogus TCP packet -- no TCP header!\n", Frame(WithoutTransport(Packet(6)))},
      {"Bogus UDP packet -- no UDP header!\n", Frame(WithoutTransport(Packet(17)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    km::DebugClear();
    EXPECT_FALSE(Parse(c.frame));
    EXPECT_EQ(km::DebugRecords(), std::vector<std::string>{c.line});
  }
  EXPECT_EQ(adapter_->PassedPackets + adapter_->RejectedPackets + adapter_->ProcessedPackets, 0);
}

// A later fragment of Protocol at offset 800 whose payload is Payload.
frames::FrameFields LaterFragment(UCHAR protocol, Bytes payload) {
  frames::FrameFields fields = WithoutTransport(Packet(protocol));
  fields.ipv4->offset = 800;
  fields.payload = std::move(payload);
  return fields;
}

TEST_F(FrameParsingTest, PortsByProtocol) {
  SetDebugFlags(DBG_CLASSIFY);
  frames::FrameFields options = Packet(6, "10.1.2.3", 443);
  options.ipv4->options = Bytes(8, 1);
  // Payload that would read as ports 9002 > 53 (or an ICMP type 0x23).
  const Bytes portLike = {0x23, 0x2A, 0x00, 0x35, 0, 12, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    const char* why;
    Bytes frame;
    const char* ports;  // in the classifier's first trace line
  } cases[] = {
      {"ICMP type as both ports", Frame(Packet(1)), "Src: 0x0a000005:8, Dst: 0x0a010203:8, Proto: 1"},
      {"after IPv4 options", Frame(options), "Src: 0x0a000005:40000, Dst: 0x0a010203:443, Proto: 6"},
      // A later fragment has no transport header: its payload is never read
      // as one, and a short one is no "Bogus" packet.
      {"later UDP fragment, empty", Frame(LaterFragment(17, {})), "Src: 0x0a000005:0, Dst: 0x0a010203:0, Proto: 11"},
      {"later UDP fragment", Frame(LaterFragment(17, portLike)), "Src: 0x0a000005:0, Dst: 0x0a010203:0, Proto: 11"},
      {"later TCP fragment", Frame(LaterFragment(6, portLike)), "Src: 0x0a000005:0, Dst: 0x0a010203:0, Proto: 6"},
      {"later TCP fragment, short", Frame(LaterFragment(6, Bytes(portLike.begin(), portLike.begin() + 8))),
       "Src: 0x0a000005:0, Dst: 0x0a010203:0, Proto: 6"},
      {"later ICMP fragment", Frame(LaterFragment(1, portLike)), "Src: 0x0a000005:0, Dst: 0x0a010203:0, Proto: 1"},
      {"later ICMP fragment, short", Frame(LaterFragment(1, {8})), "Src: 0x0a000005:0, Dst: 0x0a010203:0, Proto: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    km::DebugClear();
    Parse(c.frame);
    std::vector<std::string> lines = km::DebugRecords();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(c.ports), std::string::npos) << lines[0];
  }
}

TEST_F(FrameParsingTest, HeadersAreTakenFromTheStartOfALaterBuffer) {
  SetDebugFlags(DBG_FILTER);
  const Bytes frame = Frame(Packet());
  const Bytes mac = Cut(frame, 14);
  const Bytes rest = Slice(frame, 14, frame.size());
  struct Case {
    const char* why;
    std::vector<Bytes> buffers;
    bool parsed;
  } cases[] = {
      {"empty buffers are skipped", {mac, {}, {}, rest}, true},
      // The short buffer's bytes are given up; the header comes from the
      // start of the next buffer.
      {"a short buffer is skipped", {mac, Bytes(6, 0xEE), rest}, true},
      {"IPv4 and TCP headers in buffers of their own", {mac, Slice(rest, 0, 20), Slice(rest, 20, rest.size())}, true},
      // Counted against the need, a 6-byte buffer leaves 14 to find; the
      // next one is long enough for that but not for the header.
      {"a buffer shorter than the header is not read past", {mac, Bytes(6, 0xEE), Slice(rest, 0, 16)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    km::DebugClear();
    EXPECT_FALSE(Parse(c.buffers));
    EXPECT_EQ(Printed(kIpLine), c.parsed);
    EXPECT_EQ(Printed("FilterPacket: Failed to get IP header\n"), !c.parsed);
  }
}

TEST_F(FrameParsingTest, SourceAddressTeachesTheAdapterItsAddress) {
  frames::FrameFields fields = Packet();
  fields.ipv4->src[3] = 99;
  AdapterClearFlags(adapter_, ADAPTER_HAS_IP);
  Parse(Frame(fields));
  EXPECT_EQ(adapter_->IpAddr, Ip(10, 0, 0, 99));
  EXPECT_TRUE(AdapterFlagSet(adapter_, ADAPTER_HAS_IP));
}

TEST_F(FrameParsingTest, VerdictsAreCarriedOut) {
  SetTable({Row(Addr("10.0.0.0"), Addr("255.0.0.0"), 6, 80, SubnetFlagPort)});
  SetDebugFlags(DBG_FILTER);
  const Bytes https = Frame(Packet(6, "10.1.2.3", 443));
  km::DebugClear();
  EXPECT_TRUE(Parse(https));  // rejected: dropped and freed
  EXPECT_EQ(adapter_->RejectedPackets, 1);
  std::vector<std::string> lines = km::DebugRecords();
  EXPECT_TRUE(lines.back().starts_with("FilterActionReject pkt 0x")) << lines.back();
  EXPECT_TRUE(lines.back().ends_with(" for protocol 00000006:dport (0x000001BB), sport (0x00009C40)\n"));

  EXPECT_TRUE(Parse(Frame(Packet())));  // tunnelled: held on a new record until the agent answers
  EXPECT_EQ(adapter_->ProcessedPackets, 1);
  RecursiveLockAcquire(&adapter_->Lock);
  FilterClearEntries(adapter_);  // the held SYN goes back with its record
  RecursiveLockRelease(&adapter_->Lock);
  const Bytes outside = Frame(Packet(6, "11.1.2.3"));
  EXPECT_FALSE(Parse(outside));
  EXPECT_EQ(adapter_->PassedPackets, 1);

  // Through the host: a rejected frame never reaches the wire.
  hostsim::ClearEvents();
  EXPECT_EQ(hostsim::Send("eth0", https).status, QZ_STATUS_PACKET_CONSUMED);
  EXPECT_EQ(hostsim::Send("eth0", outside).status, QZ_STATUS_PACKET_PASS);
  const std::vector<hostsim::Event> passed = EventsOf(hostsim::EventKind::Passed);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_FRAME(passed[0].frame, SameAs(outside));
}

TEST_F(FrameParsingTest, Ipv6DnsQueriesAreDroppedWhileTheAgentIsAlive) {
  const Bytes dns = Ipv6Frame(17, 53);
  struct Case {
    const char* why;
    std::vector<Bytes> buffers;
    ULONG drop;   // IPv6DnsDrop
    ULONG alive;  // IgnoreHeartBeats
    bool dropped;
  } cases[] = {
      {"UDP 53", {dns}, 1, 1, true},
      {"UDP 137", {Ipv6Frame(17, 137)}, 1, 1, true},
      {"TCP 53", {Ipv6Frame(6, 53)}, 1, 1, true},
      {"UDP 80", {Ipv6Frame(17, 80)}, 1, 1, false},
      {"behind a hop-by-hop header", {Ipv6Frame(0, 53)}, 1, 1, false},
      {"VLAN-tagged", {Ipv6Frame(17, 53, Link::Vlan)}, 1, 1, true},
      {"dropping off", {dns}, 0, 1, false},
      {"agent down", {dns}, 1, 0, false},
      {"transport header in another buffer", {Cut(dns, 54), Slice(dns, 54, dns.size())}, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StoreRelaxed(IPv6DnsDrop, c.drop);
    StoreRelaxed(IgnoreHeartBeats, c.alive);
    LONG before = adapter_->RejectedPackets;
    EXPECT_EQ(Parse(c.buffers), c.dropped);
    EXPECT_EQ(adapter_->RejectedPackets - before, c.dropped ? 1 : 0);
  }
  StoreRelaxed(IPv6DnsDrop, 0u);
}

}  // namespace
}  // namespace vyraim_test
