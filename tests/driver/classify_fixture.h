// A loaded plug-in whose filter table a test writes directly, and frames
// run through frame parsing as host packets with the buffers a test chose.
// The frames come from the frames kit, never from the plug-in's wire code.
#pragma once

#include <arpa/inet.h>

#include <variant>

#include "adapter_fixture.h"
#include "filter/classify.h"
#include "filter/filter_packet.h"
#include "filter/proxy_status.h"
#include "filter/verdict_index.h"
#include "frames/build.h"

namespace vyraim_test {

using Bytes = std::vector<uint8_t>;

// The link layers that frame parsing knows, as the kit builds them.
enum class Link { Ethernet, Snap, Vlan, Pppoe, SnapVlan };

inline frames::LinkFields LinkOf(Link link) {
  switch (link) {
    case Link::Ethernet: return {};
    case Link::Snap: return {true, {}, {}};
    case Link::Vlan: return {false, {100}, {}};
    case Link::Pppoe: return {false, {}, 1};
    case Link::SnapVlan: return {true, {100}, {}};
  }
  return {};
}

// The tests' packet unless a test changes it: 02:00:00:00:00:01 >
// 02:00:00:00:00:09, 10.0.0.5 > Dst, id 0x1234, with a TCP SYN from Sport
// to Dport, a UDP datagram of "ping", or an ICMP echo request.
inline frames::FrameFields Packet(UCHAR protocol = 6, const char* dst = "10.1.2.3", uint16_t dport = 80,
                                  uint16_t sport = 40000) {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.eth.dst = {0x02, 0, 0, 0, 0, 0x09};
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = frames::ParseIpv4(dst).value_or(frames::Ipv4{});
  fields.ipv4->id = 0x1234;
  fields.ipv4->protocol = protocol;  // stays when a test takes the transport away
  if (protocol == 6) {
    fields.transport = frames::TcpFields{sport, dport, 1, 0, 0x02, 0xFFFF, 0, {}, {}};
  } else if (protocol == 17) {
    fields.transport = frames::UdpFields{sport, dport, {}, {}};
    fields.payload = {'p', 'i', 'n', 'g'};
  } else if (protocol == 1) {
    fields.transport = frames::IcmpFields{8, 0, 1, 1, {}};
  }
  return fields;
}

// The packet ending after its IPv4 header.
inline frames::FrameFields WithoutTransport(frames::FrameFields fields) {
  fields.transport = std::monostate{};
  fields.payload.clear();
  return fields;
}

// The frame of Fields on Link. Its checksums are right, though frame
// parsing reads none of them.
inline Bytes Frame(frames::FrameFields fields, Link link = Link::Ethernet) {
  fields.link = LinkOf(link);
  EXPECT_EQ(frames::Validate(fields), "");
  return frames::Build(fields);
}

// An IPv6 frame from fd00::5 to fd00::1 whose next header is TCP or UDP to
// Port, a hop-by-hop header before UDP (0), or anything else with 16 bytes.
inline Bytes Ipv6Frame(uint8_t nextHeader, uint16_t port, Link link = Link::Ethernet) {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.eth.dst = {0x02, 0, 0, 0, 0, 0x09};
  fields.ipv6 = frames::Ipv6Fields{};
  fields.ipv6->src = frames::ParseIpv6("fd00::5").value_or(frames::Ipv6{});
  fields.ipv6->dst = frames::ParseIpv6("fd00::1").value_or(frames::Ipv6{});
  if (nextHeader == 6) {
    fields.transport = frames::TcpFields{5353, port, 1, 0, 0x02, 0xFFFF, 0, {}, {}};
  } else if (nextHeader == 17 || nextHeader == 0) {
    fields.transport = frames::UdpFields{5353, port, {}, {}};
    fields.payload = {0, 1, 0, 0, 0, 1, 0, 0};
  } else {
    fields.payload = Bytes(16, 0);
  }
  if (nextHeader == 0) {
    fields.ipv6->nextHeader = 0;
    fields.ipv6->extensions = {17, 0, 1, 4, 0, 0, 0, 0};  // then UDP; a PadN option fills it
  } else if (nextHeader != 6 && nextHeader != 17) {
    fields.ipv6->nextHeader = nextHeader;
  }
  return Frame(fields, link);
}

inline ULONG Addr(const char* dotted) { return inet_addr(dotted); }  // network order
inline ULONG HostAddr(const char* dotted) { return ntohl(inet_addr(dotted)); }

inline SUBNET_FILTER Row(ULONG subnet, ULONG mask, UCHAR protocol, USHORT port, ULONG flags,
                         std::vector<ULONG> excluded = {}) {
  SUBNET_FILTER row = {};
  row.Length = 64;
  row.DestIpSubnet = subnet;
  row.DestIpSubnetMask = mask;
  row.Flags = flags;
  row.Protocol = protocol;
  row.Port = htons(port);
  row.NumExcluded = static_cast<ULONG>(excluded.size());
  for (size_t i = 0; i < excluded.size() && i < 10; i++) row.ExcludedIpAddr[i] = excluded[i];
  return row;
}

class ClassifyTest : public AdapterTest {
 protected:
  static constexpr USHORT kFilterPort = 9000;
  static constexpr USHORT kControlPort = 9001;
  static constexpr USHORT kPassthruPort = 9002;
  static constexpr USHORT kTunnelPort = 9003;
  static constexpr const char* kAgent = "172.16.0.1";

  void SetUp() override {
    AdapterTest::SetUp();
    LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
    adapter_ = AdapterOf("eth0");
    StoreRelaxed(IgnoreHeartBeats, 1u);  // the agent counts as alive
  }

  void TearDown() override {
    SetTable({});
    AdapterTest::TearDown();
  }

  // Runs Send with eth0 unbound as soon as the first frame goes up, while
  // the plug-in has its Lock out for that hand-over, and with the debug
  // output and the host's events cleared before; returns what Send does.
  template <class Send>
  auto RunUnbindingAtFirstUp(Send send) {
    bool unbound = false;
    hostsim::SetObserver([&](const hostsim::Event& e) {
      if (e.kind == hostsim::EventKind::Up && !unbound) {
        unbound = true;
        hostsim::RemoveBinding("eth0");
      }
    });
    km::DebugClear();
    hostsim::ClearEvents();
    auto result = send();
    hostsim::SetObserver({});
    EXPECT_TRUE(unbound);
    return result;
  }

  // The unbind has finished and the adapter is gone.
  void ExpectUnbound() {
    hostsim::Flush();
    EXPECT_EQ(AdapterOf("eth0"), nullptr);
    adapter_ = nullptr;
  }

  static void SetTable(const std::vector<SUBNET_FILTER>& rows) {
    RecursiveLockAcquire(&GlobalLock);
    MacBlock.FilterPort = htons(kFilterPort);
    MacBlock.ControlPort = htons(kControlPort);
    MacBlock.PassthruPort = htons(kPassthruPort);
    MacBlock.TunnelPort = htons(kTunnelPort);
    MacBlock.AgentIpAddr = Addr(kAgent);
    MacBlock.NumSubnetFilters = static_cast<ULONG>(rows.size());
    for (size_t i = 0; i < rows.size(); i++) MacBlock.SubnetFilters[i] = rows[i];
    VerdictIndexBuild();  // as storing a table does
    RecursiveLockRelease(&GlobalLock);
  }

  // The verdict for the IPv4 packet of Fields, with the ports frame parsing
  // gives it (an ICMP message's type for both).
  ULONG Verdict(const frames::FrameFields& fields) {
    Bytes frame = Frame(fields);
    const UCHAR* ip = frame.data() + 14;
    USHORT sport = 0, dport = 0;
    if (const auto* icmp = std::get_if<frames::IcmpFields>(&fields.transport)) {
      sport = dport = htons(icmp->type);
    } else if (const auto* tcp = std::get_if<frames::TcpFields>(&fields.transport)) {
      sport = htons(tcp->srcPort);
      dport = htons(tcp->dstPort);
    } else if (const auto* udp = std::get_if<frames::UdpFields>(&fields.transport)) {
      sport = htons(udp->srcPort);
      dport = htons(udp->dstPort);
    }
    RecursiveLockAcquire(&adapter_->Lock);
    ULONG verdict = FilterCheckPacket(adapter_, ip, sport, dport);
    RecursiveLockRelease(&adapter_->Lock);
    return verdict;
  }

  // Runs frame parsing on a packet made of these buffers, as the send hook
  // would; a packet left to the caller is freed here.
  BOOLEAN Parse(const std::vector<Bytes>& buffers) {
    QZPACKET* packet = nullptr;
    EXPECT_EQ(AllocatePacket(0, &packet), QZ_STATUS_SUCCESS);
    for (size_t i = buffers.size(); i-- > 0;) {
      QZFRAGMENT* buffer = nullptr;
      EXPECT_EQ(AllocateBuffer(static_cast<ULONG>(buffers[i].size()), const_cast<uint8_t*>(buffers[i].data()),
                               &buffer, 1),
                QZ_STATUS_SUCCESS);
      QzZelAddFragToPacketHead(packet, buffer);
    }
    PacketOriginalPacket(packet) = packet;
    RecursiveLockAcquire(&adapter_->Lock);
    BOOLEAN taken = FilterPacket(adapter_, packet);
    RecursiveLockRelease(&adapter_->Lock);
    if (!taken) FreePacket(packet, 1);
    return taken;
  }

  BOOLEAN Parse(const Bytes& frame) { return Parse(std::vector<Bytes>{frame}); }

  ADAPTER* adapter_ = nullptr;
};

}  // namespace vyraim_test
