// UDP redirection and the tunnel's own datagrams: the application at
// 10.0.0.5 talks to tunnelled destinations in 192.168.1.0/24, the agent's
// proxy listens on 10.0.0.5:9000 and speaks as 172.16.0.1, and the agent's
// tunnel is its TunnelPort 9003.
//
//   application 10.0.0.5:a --> D:d            (what the stack sends)
//   proxy sees  172.16.0.1:h --> 10.0.0.5:9000 (h: the record's handle)
//   proxy sends 10.0.0.5:9000 --> 172.16.0.1:h
//   application sees D:d --> 10.0.0.5:a
//   an echo to D goes up as 172.16.0.1:9003 --> 10.0.0.5:9003, wrapped
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "classify_fixture.h"
#include "connection/entry_table.h"
#include "frames/checksum.h"
#include "frames/decode.h"
#include "packet_checks.h"
#include "redirect/udp.h"

namespace vyraim_test {
namespace {

using namespace frames::check;

const Bytes kQuery = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 0, 0, 1, 0, 1};
const Bytes kAnswer = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 3, 'w', 'w', 'w', 0, 0, 1, 0, 1, 7};

// A datagram as a stack sends it, with right checksums.
struct Dgram {
  const char* src = "10.0.0.5";
  uint16_t sport = 999;
  const char* dst = "192.168.1.53";
  uint16_t dport = 53;
  Bytes payload = kQuery;
  uint8_t tos = 0;
  bool moreFragments = false;
  size_t padTo = 0;
};

frames::FrameFields Fields(const char* src, const char* dst, uint8_t tos = 0) {
  frames::FrameFields f;
  f.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  f.eth.dst = {0x02, 0, 0, 0, 0, 0x09};
  f.ipv4 = frames::Ipv4Fields{};
  f.ipv4->src = frames::ParseIpv4(src).value_or(frames::Ipv4{});
  f.ipv4->dst = frames::ParseIpv4(dst).value_or(frames::Ipv4{});
  f.ipv4->tos = tos;
  f.ipv4->id = 0x4242;
  return f;
}

Bytes Build(const Dgram& d) {
  frames::FrameFields f = Fields(d.src, d.dst, d.tos);
  f.ipv4->moreFragments = d.moreFragments;
  f.transport = frames::UdpFields{d.sport, d.dport, {}, {}};
  f.payload = d.payload;
  f.padTo = d.padTo;
  EXPECT_EQ(frames::Validate(f), "");
  return frames::Build(f);
}

// An ICMP echo request of 84 bytes (56 of data) to Dst, or its reply.
frames::FrameFields EchoFields(const char* src = "10.0.0.5", const char* dst = "192.168.1.10", uint8_t type = 8) {
  frames::FrameFields f = Fields(src, dst, 0x10);
  f.transport = frames::IcmpFields{type, 0, 0x77, 1, {}};
  f.payload.assign(56, 0x5A);
  return f;
}

// What the agent sends back from its tunnel: Inner (an IPv4 packet) after
// the tunnel header, from 10.0.0.5:9003 to 172.16.0.1:9003.
Bytes TunnelDatagram(const Bytes& innerFrame) {
  frames::FrameFields f = Fields("10.0.0.5", "172.16.0.1");
  f.eth.dst = {0x02, 0xAA, 0, 0, 0, 0x01};
  f.transport = frames::UdpFields{9003, 9003, {}, {}};
  f.payload = {0, 0, 1, 0, 0, 0, 0, 0};
  f.payload.insert(f.payload.end(), innerFrame.begin() + 14, innerFrame.end());
  return frames::Build(f);
}

// What the packet copy does before the handler: MAC and IPv4 addresses
// exchanged, ports left.
Bytes TurnAround(Bytes frame) {
  for (int i = 0; i < 6; i++) std::swap(frame[i], frame[6 + i]);
  for (int i = 0; i < 4; i++) std::swap(frame[26 + i], frame[30 + i]);
  return frame;
}

uint8_t TosOf(const Bytes& frame) { return frame.size() > 15 ? frame[15] : 0; }

bool PrintedMatching(const std::string& pattern) {
  const std::regex re(pattern);
  const std::vector<std::string> lines = km::DebugRecords();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, re); });
}

struct Outcome {
  ULONG action = 0xFF;
  Bytes frame;  // what the copy's buffer holds after the handler
};

class UdpRedirectTest : public ClassifyTest {
 protected:
  void SetUp() override {
    ClassifyTest::SetUp();
    // UDP, ICMP and IGMP to 192.168.1.0/24 are tunnelled.
    SetTable({Row(Addr("192.168.1.0"), Addr("255.255.255.0"), 17, 0, SubnetFlagProtocol),
              Row(Addr("192.168.1.0"), Addr("255.255.255.0"), 1, 0, SubnetFlagProtocol),
              Row(Addr("192.168.1.0"), Addr("255.255.255.0"), 2, 0, SubnetFlagProtocol)});
  }

  void TearDown() override {
    StoreRelaxed(MacBlock.IPSourceForce, 0u);
    ClearTables();
    ClassifyTest::TearDown();
  }

  void ClearTables() {
    if (adapter_ == nullptr) return;
    RecursiveLockAcquire(&adapter_->Lock);
    AdapterClearEntries(adapter_);
    RecursiveLockRelease(&adapter_->Lock);
    hostsim::Flush();
  }

  // The handler on the turned-around copy of Original, under the adapter's
  // Lock; a copy not kept is given back as the packet path would.
  Outcome Run(const Bytes& original) {
    Outcome out;
    const Bytes frame = TurnAround(original);
    QZPACKET* copy = PluginPacket(adapter_, frame);
    if (copy == nullptr) {
      ADD_FAILURE() << "no copy";
      return out;
    }
    ADAPTER* adapter = adapter_;
    AdapterReference(adapter);  // the send hook's: the adapter outlives an unbind meanwhile
    RecursiveLockAcquire(&adapter->Lock);
    auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(copy));
    out.action = FilterUdpPayload(adapter, &copy, descriptor->Buffer, static_cast<ULONG>(frame.size()), 14, 20);
    if (QZFRAGMENT* buffer = descriptor->HostBuffer) {
      out.frame.assign(BufferData(buffer), BufferData(buffer) + BufferLength(buffer));
    }
    if (out.action != FilterActionQueued) ReleaseOwnFrame(adapter, copy);
    RecursiveLockRelease(&adapter->Lock);
    AdapterDereference(adapter);
    hostsim::Flush();
    return out;
  }

  // Sends a frame from the local stack; returns what went up because of it,
  // control messages apart.
  std::vector<Bytes> SendUp(const Bytes& frame, bool* consumed = nullptr) {
    hostsim::ClearEvents();
    const hostsim::SendResult r = hostsim::Send("eth0", frame);
    if (consumed != nullptr) *consumed = r.consumed;
    std::vector<Bytes> up;
    messages_.clear();
    for (const hostsim::Event& e : EventsOf(hostsim::EventKind::Up)) {
      if (IsMessage(e.frame)) {
        messages_.push_back(e.frame);
      } else {
        up.push_back(e.frame);
      }
    }
    return up;
  }

  static bool IsMessage(const Bytes& frame) {
    const frames::Decoded d = frames::Decode(frame);
    return d.udp && d.udp->srcPort == kControlPort && frame.size() == 120;
  }

  // The types of the control messages indicated since the last call.
  std::vector<int> Messages() {
    std::vector<int> types;
    for (const hostsim::Event& e : EventsOf(hostsim::EventKind::Up)) {
      if (IsMessage(e.frame)) types.push_back(e.frame[42 + 16] | e.frame[42 + 17] << 8);
    }
    hostsim::ClearEvents();
    return types;
  }

  FILTER* Search(FILTER key) {
    RecursiveLockAcquire(&adapter_->Lock);
    FILTER* f = FilterSearch(adapter_, &key);
    RecursiveLockRelease(&adapter_->Lock);
    return f;
  }

  // The record of 10.0.0.5:Aport -> D:53.
  FILTER* Record(uint16_t aport = 999, const char* d = "192.168.1.53") {
    FILTER key = {};
    key.SrcIpAddr = Addr("10.0.0.5");
    key.DstIpAddr = Addr(d);
    key.SrcPort = htons(aport);
    key.DstPort = htons(53);
    key.Flags = FILTER_MATCH_TUPLE;
    return Search(key);
  }

  FILTER* Add(const FILTER& record) {
    RecursiveLockAcquire(&adapter_->Lock);
    FILTER* f = FilterAddEntry(adapter_, &record);
    RecursiveLockRelease(&adapter_->Lock);
    return f;
  }

  // The proxy's datagram to port H.
  static Dgram FromProxy(uint16_t h, Bytes payload = kAnswer) {
    Dgram d;
    d.src = "10.0.0.5";
    d.sport = kFilterPort;
    d.dst = kAgent;
    d.dport = h;
    d.payload = std::move(payload);
    return d;
  }

  std::vector<Bytes> messages_;  // the control messages of the last SendUp
};

// ---------------------------------------------------------------------------
// Through the send hook
// ---------------------------------------------------------------------------

// A DNS query gets a record and goes up at once, pending as the record is,
// to the proxy; the proxy's answer reaches the application as from the
// server. The query's source is the agent's address or the forced one.
TEST_F(UdpRedirectTest, DnsQueryReachesTheProxyAndItsAnswerTheApplication) {
  struct Row {
    const char* why;
    const char* forced;
    const char* source;
  } rows[] = {
      {"from the agent's address", nullptr, kAgent},
      {"from the address IPSourceForce gives", "10.9.9.9", "10.9.9.9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ClearTables();
    StoreRelaxed(MacBlock.IPSourceForce, row.forced != nullptr ? Addr(row.forced) : 0u);
    bool consumed = false;
    std::vector<Bytes> up = SendUp(Build(Dgram{}), &consumed);
    EXPECT_TRUE(consumed);
    FILTER* f = Record();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->Flags & FILTER_PENDING);
    EXPECT_EQ(f->Protocol, 17);
    EXPECT_EQ(f->Handle, f->ProxyPort);
    EXPECT_EQ(f->LocalMac[5], 0x01);
    EXPECT_EQ(f->RemoteMac[5], 0x09);
    const uint16_t h = ntohs(f->ProxyPort);
    // The announcement goes to the proxy's port, the UDP record's.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_FRAME(messages_[0], Udp(SrcPort(kControlPort), DstPort(kFilterPort)), ChecksumsValid());
    ASSERT_EQ(up.size(), 1u);
    EXPECT_FRAME(up[0], Ethernet(Src("02:00:00:00:00:09"), Dst("02:00:00:00:00:01")),
                 Ipv4(Src(row.source), Dst("10.0.0.5"), Length(20 + 8 + 21)),
                 Udp(SrcPort(h), DstPort(kFilterPort), Length(8 + 21)), ChecksumsValid(), Payload(kQuery));

    f->ReturnTos = 0x28;
    up = SendUp(Build(FromProxy(h)), &consumed);
    EXPECT_TRUE(consumed);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_FRAME(up[0], Ipv4(Src("192.168.1.53"), Dst("10.0.0.5")), Udp(SrcPort(53), DstPort(999)),
                 ChecksumsValid(), Payload(kAnswer));
    EXPECT_EQ(TosOf(up[0]), 0x28);

    // The record's next query is neither announced nor held.
    up = SendUp(Build(Dgram{}), &consumed);
    EXPECT_TRUE(messages_.empty());
    ASSERT_EQ(up.size(), 1u);
    EXPECT_FRAME(up[0], Ipv4(Src(row.source)), Udp(SrcPort(h), DstPort(kFilterPort)), ChecksumsValid());
  }
}

// An echo request of 84 bytes goes up as a 120-byte datagram from the
// agent's tunnel port, the request after the tunnel header whole; the
// agent's reply comes back from its tunnel and goes up unwrapped, 36 bytes
// shorter behind the same link header, whatever that header's length.
TEST_F(UdpRedirectTest, PingIsWrappedForTheAgentAndItsReplyUnwrapped) {
  const Bytes reply = frames::Build(EchoFields("192.168.1.10", "10.0.0.5", 0));
  for (Link link : {Link::Ethernet, Link::Vlan, Link::Pppoe, Link::SnapVlan}) {
    SCOPED_TRACE(static_cast<int>(link));
    frames::FrameFields echo = EchoFields();
    echo.link = LinkOf(link);
    const Bytes request = frames::Build(echo);
    const size_t l = request.size() - 84;  // the link header
    bool consumed = false;
    std::vector<Bytes> up = SendUp(request, &consumed);
    EXPECT_TRUE(consumed);
    EXPECT_TRUE(messages_.empty());
    ASSERT_EQ(up.size(), 1u);
    const Bytes& wrapped = up[0];
    ASSERT_EQ(wrapped.size(), l + 120u);
    // The outer header keeps the request's TOS, identification and TTL.
    EXPECT_FRAME(wrapped, Ethernet(Src("02:00:00:00:00:09"), Dst("02:00:00:00:00:01")),
                 Ipv4(Src(kAgent), Dst("10.0.0.5"), Length(120), Protocol(17), Id(0x4242), Ttl(64),
                      MoreFragments(false)),
                 Udp(SrcPort(kTunnelPort), DstPort(kTunnelPort), Length(100)), ChecksumsValid());
    EXPECT_EQ(wrapped[l + 1], 0x10);
    EXPECT_EQ(Bytes(wrapped.begin() + static_cast<long>(l) + 28, wrapped.begin() + static_cast<long>(l) + 36),
              (Bytes{0, 0, 1, 0, 0, 8, 0, 0}));
    EXPECT_EQ(Bytes(wrapped.begin() + static_cast<long>(l) + 36, wrapped.end()),
              Bytes(request.begin() + static_cast<long>(l), request.end()));

    frames::FrameFields tunnel = Fields("10.0.0.5", "172.16.0.1");
    tunnel.link = LinkOf(link);
    tunnel.eth.dst = {0x02, 0xAA, 0, 0, 0, 0x01};
    tunnel.transport = frames::UdpFields{kTunnelPort, kTunnelPort, {}, {}};
    tunnel.payload = {0, 0, 1, 0, 0, 0, 0, 0};
    tunnel.payload.insert(tunnel.payload.end(), reply.begin() + 14, reply.end());
    const Bytes datagram = frames::Build(tunnel);
    up = SendUp(datagram, &consumed);
    EXPECT_TRUE(consumed);
    ASSERT_EQ(up.size(), 1u);
    ASSERT_EQ(up[0].size(), datagram.size() - 36);
    // The link header as the copy turned it around, then the packet as the
    // agent sent it.
    Bytes linkHeader(datagram.begin(), datagram.begin() + static_cast<long>(l));
    std::swap_ranges(linkHeader.begin(), linkHeader.begin() + 6, linkHeader.begin() + 6);
    EXPECT_EQ(Bytes(up[0].begin(), up[0].begin() + static_cast<long>(l)), linkHeader);
    EXPECT_EQ(Bytes(up[0].begin() + static_cast<long>(l), up[0].end()), Bytes(reply.begin() + 14, reply.end()));
    EXPECT_FRAME(up[0], Ipv4(Src("192.168.1.10"), Dst("10.0.0.5")), Icmp(Type(0)), ChecksumsValid());
  }
}

// Packets that cannot be wrapped, and a wrapped first fragment.
TEST_F(UdpRedirectTest, OnlyWholeIcmpAndFirstFragmentsAreWrapped) {
  frames::FrameFields first = EchoFields();
  first.ipv4->moreFragments = true;
  frames::FrameFields later = WithoutTransport(EchoFields());
  later.ipv4->protocol = 1;
  later.ipv4->offset = 64;
  later.payload.assign(24, 0x5A);
  frames::FrameFields igmp = WithoutTransport(EchoFields());
  igmp.ipv4->protocol = 2;
  igmp.payload = {0x11, 0x64, 0xEE, 0x9B, 0, 0, 0, 0};
  struct Row {
    const char* why;
    Bytes frame;
    bool wrapped;
    std::string line;
  } rows[] = {
      {"a first fragment goes up with no UDP checksum, its sum spanning fragments", frames::Build(first), true, ""},
      {"IGMP is refused", frames::Build(igmp), false, "Unknown protocol (0x00000002) for encapsulation\n"},
      {"a later ICMP fragment, copied without the gap, is dropped", frames::Build(later), false,
       "FilterEncapsulate: later fragment (offset 64) of protocol 1 cannot be wrapped: dropped\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    km::DebugClear();
    const ULONG rejected = adapter_->RejectedCopies;
    bool consumed = false;
    const std::vector<Bytes> up = SendUp(row.frame, &consumed);
    EXPECT_TRUE(consumed);
    EXPECT_TRUE(EventsOf(hostsim::EventKind::Passed).empty());
    if (row.wrapped) {
      ASSERT_EQ(up.size(), 1u);
      EXPECT_FRAME(up[0], Ipv4(Src(kAgent), MoreFragments(true), FragmentOffset(0)),
                   Udp(SrcPort(kTunnelPort), DstPort(kTunnelPort)), ChecksumsValid());
      EXPECT_EQ(up[0][40], 0);
      EXPECT_EQ(up[0][41], 0);
    } else {
      EXPECT_TRUE(up.empty());
      EXPECT_EQ(adapter_->RejectedCopies, rejected + 1);
      EXPECT_TRUE(Printed(row.line)) << row.line;
    }
  }
}

// The agent's tunnel datagram is unwrapped into a new buffer; when that
// cannot be had the datagram is dropped, counted, and the copy, its
// descriptor and every buffer go back all the same.
TEST_F(UdpRedirectTest, UnwrappingThatCannotRebuildItsBufferLosesNothing) {
  const Bytes datagram = TunnelDatagram(frames::Build(EchoFields("192.168.1.10", "10.0.0.5", 0)));
  struct Row {
    const char* why;
    QZ_SLOT slot;
    unsigned after;  // calls let through first: the copy's own
    LONG counted;
  } rows[] = {
      {"no new buffer", QzSlotAllocateBuffer, 1, 1},
      {"the new buffer cannot be chained", QzSlotAddFragToPacketHead, 2, 1},
      {"the old buffer cannot be taken off", QzSlotUnchainBuffer, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const LONG failures = adapter_->BufferAllocFailures;
    const ULONG rejected = adapter_->RejectedCopies;
    hostsim::FailSlot(row.slot, QZ_STATUS_RESOURCES, 1, row.after);
    bool consumed = false;
    const std::vector<Bytes> up = SendUp(datagram, &consumed);
    hostsim::FailSlot(row.slot, QZ_STATUS_RESOURCES, 0);
    hostsim::Flush();
    EXPECT_TRUE(consumed);
    EXPECT_TRUE(up.empty());
    EXPECT_EQ(adapter_->BufferAllocFailures, failures + row.counted);
    EXPECT_EQ(adapter_->RejectedCopies, rejected + 1);
    EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES));
    EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
    EXPECT_EQ(hostsim::GetStats().buffersAlive, 0u);
    EXPECT_TRUE(hostsim::Faults().empty());
  }
  // With nothing failing it goes through.
  EXPECT_EQ(SendUp(datagram).size(), 1u);
}

// ---------------------------------------------------------------------------
// The handler on copies
// ---------------------------------------------------------------------------

// From the proxy, a port in 46780..56780 names a SIC record by its SIC
// fields, any other port a record by its handle; no record: dropped.
TEST_F(UdpRedirectTest, ProxyDatagramsMatchBySicFieldsInTheSicRangeAndByHandleElsewhere) {
  const uint16_t ports[] = {46779, 46780, 50000, 56780, 56781};
  for (uint16_t p : ports) {
    FILTER byHandle = {};
    byHandle.Protocol = byHandle.EntryProtocol = 17;
    byHandle.SrcIpAddr = Addr("10.0.0.5");
    byHandle.DstIpAddr = Addr("192.168.1.53");
    byHandle.SrcPort = htons(999);
    byHandle.DstPort = htons(53);
    NextHandle = p;  // the handle the record gets
    FILTER* f = Add(byHandle);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->Handle, htons(p));
    if (p == 50000) continue;  // only a record by handle for this one
    FILTER sic = {};
    sic.Protocol = sic.EntryProtocol = 17;
    sic.SrcIpAddr = Addr("10.0.0.5");
    sic.DstIpAddr = Addr("192.168.7.7");
    sic.SrcPort = htons(5000);
    sic.DstPort = htons(6000);
    sic.SIC_IP = Addr(kAgent);
    sic.SIC_PORT = htons(p);
    sic.Flags = FILTER_SIC;
    ASSERT_NE(Add(sic), nullptr);
  }
  struct Row {
    uint16_t port;
    bool sic;
    ULONG action;
  } rows[] = {
      {46779, false, FilterActionIndicate}, {46780, true, FilterActionIndicate},
      {56780, true, FilterActionIndicate},  {56781, false, FilterActionIndicate},
      // In the range, a handle is never looked at.
      {50000, true, FilterActionReject},    {12345, false, FilterActionReject},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.port);
    km::DebugClear();
    const Outcome out = Run(Build(FromProxy(row.port)));
    EXPECT_EQ(out.action, row.action);
    if (row.action == FilterActionReject) {
      EXPECT_TRUE(PrintedMatching("FilterUdpPayload:[0-9]+: No match on filtered port: SPORT=9000, DPORT=" +
                                  std::to_string(row.port) + ", Protocol=17\n"));
    } else if (row.sic) {
      EXPECT_FRAME(out.frame, Ipv4(Src("192.168.7.7"), Dst("10.0.0.5")), Udp(SrcPort(5000), DstPort(6000)),
                   ChecksumsValid(), Payload(kAnswer));
    } else {
      EXPECT_FRAME(out.frame, Ipv4(Src("192.168.1.53"), Dst("10.0.0.5")), Udp(SrcPort(53), DstPort(999)),
                   ChecksumsValid(), Payload(kAnswer));
    }
  }
}

// The agent's choices on a record shape what reaches the application: its
// alternate port (only while flagged) and its TOS.
TEST_F(UdpRedirectTest, AltPortAndReturnTosShapeTheProxysAnswer) {
  ASSERT_EQ(Run(Build(Dgram{})).action, static_cast<ULONG>(FilterActionIndicate));
  FILTER* f = Record();
  ASSERT_NE(f, nullptr);
  struct Row {
    const char* why;
    ULONG flags;
    uint16_t altPort;
    uint8_t returnTos;
    uint16_t dport;
  } rows[] = {
      {"the application's port", 0, 0, 0, 999},
      {"the agent's TOS", 0, 0, 0xB8, 999},
      {"the alternate port while flagged", FILTER_ALT_PORT, 5353, 0, 5353},
      {"an alternate port without the flag is not used", 0, 5353, 0, 999},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    f->Flags = (f->Flags & ~static_cast<ULONG>(FILTER_ALT_PORT)) | row.flags;
    f->AltPort = htons(row.altPort);
    f->ReturnTos = row.returnTos;
    Dgram answer = FromProxy(ntohs(f->ProxyPort));
    answer.tos = 0x04;  // the proxy's own gives way
    const Outcome out = Run(Build(answer));
    EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionIndicate));
    EXPECT_FRAME(out.frame, Ipv4(Src("192.168.1.53"), Dst("10.0.0.5")), Udp(SrcPort(53), DstPort(row.dport)),
                 ChecksumsValid());
    EXPECT_EQ(TosOf(out.frame), row.returnTos);
  }
}

// A TOS byte that the record has not seen is kept on it and told to the
// agent (after the announcement of a new record); the datagram keeps it.
TEST_F(UdpRedirectTest, ANewTosIsToldToTheAgent) {
  struct Row {
    const char* why;
    uint8_t tos;
    std::vector<int> messages;
  } rows[] = {
      {"a new record with a TOS byte", 0xB8, {0, 11}},
      {"the same TOS again", 0xB8, {}},
      {"back to 0", 0, {11}},
  };
  hostsim::ClearEvents();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Dgram d;
    d.tos = row.tos;
    const Outcome out = Run(Build(d));
    EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionIndicate));
    const std::vector<hostsim::Event> up = EventsOf(hostsim::EventKind::Up);
    EXPECT_EQ(Messages(), row.messages);
    if (!row.messages.empty() && row.messages.back() == CONTROL_QOS) {
      EXPECT_EQ(up.back().frame[42 + 19], row.tos);  // the message's Extra
    }
    FILTER* f = Record();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Tos, row.tos);
    EXPECT_EQ(TosOf(out.frame), row.tos);
    EXPECT_FRAME(out.frame, Udp(DstPort(kFilterPort)), ChecksumsValid());
  }
}

// The UDP sum covers the datagram as its IPv4 length gives it, an odd last
// byte padded; a sum of 0 is sent as 0xFFFF, 0 meaning none.
TEST_F(UdpRedirectTest, UdpChecksumsCoverTheDatagramAndZeroIsSentAsAllOnes) {
  ASSERT_EQ(Run(Build(Dgram{})).action, static_cast<ULONG>(FilterActionIndicate));
  FILTER* f = Record();
  ASSERT_NE(f, nullptr);
  const uint16_t h = ntohs(f->ProxyPort);

  // Two payload bytes that make the rewritten answer's sum 0xFFFF.
  Dgram zero = FromProxy(h, {'z', 'e', 'r', 'o', 0, 0});
  {
    Bytes rewritten = Build(Dgram{"192.168.1.53", 53, "10.0.0.5", 999, zero.payload});
    uint8_t* udp = rewritten.data() + 34;
    udp[6] = udp[7] = 0;
    const uint32_t sum = frames::PseudoHeaderSum(*frames::ParseIpv4("192.168.1.53"), *frames::ParseIpv4("10.0.0.5"),
                                                 17, rewritten.size() - 34) +
                         frames::SumWords(udp, rewritten.size() - 34);
    const uint16_t folded = static_cast<uint16_t>(~frames::FoldChecksum(sum));
    const uint16_t word = static_cast<uint16_t>(0xFFFF - folded);
    zero.payload[4] = static_cast<uint8_t>(word >> 8);
    zero.payload[5] = static_cast<uint8_t>(word);
  }
  Dgram odd = FromProxy(h, Bytes(101, 'o'));
  Dgram padded = FromProxy(h, {'p'});
  padded.padTo = 60;
  struct Row {
    const char* why;
    Dgram d;
    bool allOnes;
  } rows[] = {
      {"an odd length", odd, false},
      {"link padding is no part of the sum", padded, false},
      {"a sum of 0 is sent as 0xFFFF", zero, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const Outcome out = Run(Build(row.d));
    EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionIndicate));
    EXPECT_FRAME(out.frame, Udp(SrcPort(53), DstPort(999)), ChecksumsValid(), Payload(row.d.payload));
    const bool ones = out.frame[40] == 0xFF && out.frame[41] == 0xFF;
    EXPECT_EQ(ones, row.allOnes);
  }
}

// The first fragment of a datagram is rewritten and waits in the fragment
// table; its UDP sum, which spans the fragments, is left to that table.
TEST_F(UdpRedirectTest, AFirstFragmentIsRewrittenAndGoesToTheFragmentTable) {
  Dgram d;
  d.moreFragments = true;
  const Bytes original = Build(d);
  const Outcome out = Run(original);
  EXPECT_NE(out.action, static_cast<ULONG>(FilterActionIndicate));
  EXPECT_NE(out.action, static_cast<ULONG>(FilterActionReject));
  FILTER* f = Record();
  ASSERT_NE(f, nullptr);
  EXPECT_FRAME(out.frame, Ipv4(Src(kAgent), Dst("10.0.0.5"), MoreFragments(true)),
               Udp(SrcPort(ntohs(f->ProxyPort)), DstPort(kFilterPort)), ChecksumsValid());
  EXPECT_EQ(Bytes(out.frame.begin() + 40, out.frame.begin() + 42), Bytes(original.begin() + 40, original.begin() + 42));
}

// A later fragment carries no UDP header: payload that begins like the
// agent's ports is neither a control message, nor a tunnel datagram, nor the
// proxy's, and nothing of it is rewritten here.
TEST_F(UdpRedirectTest, ALaterFragmentIsNeverTakenForItsPayloadsPorts) {
  const uint16_t ports[] = {kControlPort, kTunnelPort, kFilterPort};
  for (uint16_t port : ports) {
    SCOPED_TRACE(port);
    frames::FrameFields later = WithoutTransport(Fields("10.0.0.5", "192.168.1.53"));
    later.ipv4->protocol = 17;
    later.ipv4->offset = 1480;
    later.payload = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0x23, 0x28, 0, 100, 0, 0};
    later.payload.resize(100, 0x42);
    const Bytes frame = frames::Build(later);
    km::DebugClear();
    hostsim::ClearEvents();
    const Outcome out = Run(frame);
    EXPECT_NE(out.action, static_cast<ULONG>(FilterActionIndicate));
    EXPECT_EQ(out.frame, TurnAround(frame));
    EXPECT_TRUE(EventsOf(hostsim::EventKind::Up).empty());
    EXPECT_FALSE(PrintedMatching("[\\s\\S]*(No match|[Cc]ontrol message|tunnel datagram|malformed)[\\s\\S]*"));
  }
}

// A tunnel datagram too short for its 36 bytes and a packet, or whose
// lengths disagree with the frame, is dropped as it came: the frame is not
// moved and the copy keeps its buffer.
TEST_F(UdpRedirectTest, MalformedTunnelDatagramsAreDroppedUnread) {
  const Bytes good = TunnelDatagram(frames::Build(EchoFields("192.168.1.10", "10.0.0.5", 0)));
  auto with = [&](size_t at, std::vector<uint8_t> bytes, size_t size = 0) {
    Bytes frame = good;
    if (size != 0) frame.resize(size);
    std::copy(bytes.begin(), bytes.end(), frame.begin() + static_cast<long>(at));
    return frame;
  };
  const uint16_t total = static_cast<uint16_t>(good.size() - 14);
  const uint16_t past = static_cast<uint16_t>(total + 1);
  const uint16_t udpShort = static_cast<uint16_t>(total - 20 - 1);
  struct Row {
    const char* why;
    Bytes frame;
    const char* line;
  } rows[] = {
      {"nothing after the tunnel header", with(16, {0, 36}, 14 + 36), "too short"},
      {"less than an IPv4 header after it", with(16, {0, 55}, 14 + 55), "too short"},
      {"an IPv4 length past the frame", with(16, {static_cast<uint8_t>(past >> 8), static_cast<uint8_t>(past)}),
       "lengths disagree"},
      {"a UDP length short of the IPv4 length",
       with(38, {static_cast<uint8_t>(udpShort >> 8), static_cast<uint8_t>(udpShort)}), "lengths disagree"},
      {"an outer header with options", with(14, {0x46}), "lengths disagree"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    km::DebugClear();
    const Outcome out = Run(row.frame);
    EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionReject));
    EXPECT_EQ(out.frame, TurnAround(row.frame));
    EXPECT_TRUE(PrintedMatching(std::string("FilterDecapsulate: tunnel datagram ") + row.line + ".*\n"));
  }
}

// The handler's lines under bit 0x2, and only then.
TEST_F(UdpRedirectTest, TracesComeUnderTheirDebugBits) {
  struct Row {
    const char* why;
    ULONG forced;
    std::string line;
  } rows[] = {
      {"the dump of a redirected datagram", 0, "Dumping redirected UDP packet\n"},
      // As stored: 172.16.0.1 and 10.9.9.9.
      {"a forced source", Addr("10.9.9.9"), "FilterUDPPacket: Changing source IP from 10010ac to 909090a\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    StoreRelaxed(MacBlock.IPSourceForce, row.forced);
    for (ULONG bits : {static_cast<ULONG>(DBG_WARN), static_cast<ULONG>(0)}) {
      SetDebugFlags(bits);
      km::DebugClear();
      EXPECT_EQ(Run(Build(Dgram{})).action, static_cast<ULONG>(FilterActionIndicate));
      SetDebugFlags(0);
      EXPECT_EQ(Printed(row.line), bits != 0) << row.line;
    }
  }
}

// The adapter unbinds while the stack takes a message about the record:
// the table is cleared under the handler, so the datagram is dropped rather
// than sent for a record that is gone, and nothing is left held.
TEST_F(UdpRedirectTest, UnbindDuringAMessageDropsTheDatagram) {
  struct Row {
    const char* why;
    bool known;  // the record exists: its TOS change is told
  } rows[] = {
      {"unbound while the new record is announced", false},
      {"unbound while a TOS change is told", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    if (adapter_ == nullptr) {
      hostsim::AddBinding(Binding("eth0", 1, Ip(10, 0, 0, 5)));
      hostsim::Flush();
      adapter_ = AdapterOf("eth0");
      ASSERT_NE(adapter_, nullptr);
    }
    if (row.known) {
      ASSERT_EQ(Run(Build(Dgram{})).action, static_cast<ULONG>(FilterActionIndicate));
    }
    Dgram d;
    d.tos = 0x20;
    const Outcome out = RunUnbindingAtFirstUp([&] { return Run(Build(d)); });
    EXPECT_EQ(out.action, static_cast<ULONG>(FilterActionReject));
    EXPECT_EQ(Printed("failed to add port filter\n"), !row.known);
    EXPECT_EQ(Messages().size(), 1u);
    ExpectUnbound();
  }
}

}  // namespace
}  // namespace vyraim_test
