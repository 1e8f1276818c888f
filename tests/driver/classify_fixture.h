// A loaded plug-in whose filter table a test writes directly, and frames
// run through frame parsing as host packets with the buffers a test chose.
#pragma once

#include <arpa/inet.h>

#include "adapter_fixture.h"
#include "filter/classify.h"
#include "filter/filter_packet.h"
#include "filter/proxy_status.h"
#include "frames.h"

namespace vyraim_test {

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

  static void SetTable(const std::vector<SUBNET_FILTER>& rows) {
    RecursiveLockAcquire(&GlobalLock);
    MacBlock.FilterPort = htons(kFilterPort);
    MacBlock.ControlPort = htons(kControlPort);
    MacBlock.PassthruPort = htons(kPassthruPort);
    MacBlock.TunnelPort = htons(kTunnelPort);
    MacBlock.AgentIpAddr = Addr(kAgent);
    MacBlock.NumSubnetFilters = static_cast<ULONG>(rows.size());
    for (size_t i = 0; i < rows.size(); i++) MacBlock.SubnetFilters[i] = rows[i];
    RecursiveLockRelease(&GlobalLock);
  }

  // The verdict for the IPv4 packet of Fields, as frame parsing reads it.
  ULONG Verdict(const Ipv4Spec& fields) {
    Bytes frame = Ipv4Frame(fields);
    const UCHAR* ip = frame.data() + 14;
    USHORT sport = 0, dport = 0;
    if (fields.protocol == 1) {
      sport = dport = htons(fields.icmpType);
    } else if ((fields.protocol == 6 || fields.protocol == 17) && fields.transport) {
      sport = htons(fields.sport);
      dport = htons(fields.dport);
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
