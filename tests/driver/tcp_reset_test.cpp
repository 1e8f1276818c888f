// The reset towards the application: its 54 bytes, an acknowledgment that
// the application's stack takes, and that a reset which cannot be built
// takes nothing.
#include "channel_fixture.h"
#include "connection/tcp_reset.h"

namespace vyraim_test {
namespace {

using namespace frames::check;

// A connection from 10.0.0.5:50000 to 192.0.2.7:80, as a record holds it.
FILTER Connection(uint32_t ackNumber, uint32_t endSeq, ULONG flags = 0, USHORT closeState = 0) {
  FILTER r;
  std::memset(&r, 0, sizeof(r));
  r.Protocol = 6;
  r.EntryProtocol = 6;
  std::memcpy(r.LocalMac, kAdapterMac.data(), 6);
  std::memcpy(r.RemoteMac, kGatewayMac.data(), 6);
  r.SrcIpAddr = Ip(10, 0, 0, 5);
  r.DstIpAddr = Ip(192, 0, 2, 7);
  r.SrcPort = Net16(50000);
  r.DstPort = Net16(80);
  r.AckNumber = __builtin_bswap32(ackNumber);
  r.EndSeqNumber = __builtin_bswap32(endSeq);
  r.Flags = flags;
  r.CloseState = closeState;
  return r;
}

// The 54 bytes, field by field, checksums from the frames kit.
frames::Bytes ExpectedReset(uint16_t id, uint32_t seq, uint32_t ack) {
  frames::Bytes f(54, 0);
  std::copy(kAdapterMac.begin(), kAdapterMac.end(), f.begin());
  std::copy(kGatewayMac.begin(), kGatewayMac.end(), f.begin() + 6);
  f[12] = 0x08;
  f[14] = 0x45;
  f[17] = 40;
  f[18] = static_cast<uint8_t>(id >> 8);
  f[19] = static_cast<uint8_t>(id);
  f[22] = 60;
  f[23] = 6;
  const uint8_t src[4] = {192, 0, 2, 7};
  const uint8_t dst[4] = {10, 0, 0, 5};
  std::copy(src, src + 4, f.begin() + 26);
  std::copy(dst, dst + 4, f.begin() + 30);
  f[34] = 0;
  f[35] = 80;
  f[36] = 50000 >> 8;
  f[37] = 50000 & 0xFF;
  for (int i = 0; i < 4; i++) {
    f[38 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    f[42 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  f[46] = 0x50;
  f[47] = 0x14;
  f[48] = 0x7D;
  f[49] = 0x00;
  const uint16_t ipSum = frames::InternetChecksum(f.data() + 14, 20);
  f[24] = static_cast<uint8_t>(ipSum >> 8);
  f[25] = static_cast<uint8_t>(ipSum);
  const uint16_t tcpSum = frames::TransportChecksum({192, 0, 2, 7}, kAdapterIp, 6, f.data() + 34, 20);
  f[50] = static_cast<uint8_t>(tcpSum >> 8);
  f[51] = static_cast<uint8_t>(tcpSum);
  return f;
}

class TcpResetTest : public ChannelTest {
 protected:
  void Reset(FILTER* record) {
    RecursiveLockAcquire(&adapter_->Lock);
    FilterSendTcpRst(adapter_, record);
    RecursiveLockRelease(&adapter_->Lock);
  }
};

// The reset comes from the far end to the application, with the record's
// AckNumber as its sequence number. Its acknowledgment is what the
// application's stack expects next: a pending record was made from the
// application's SYN, which takes a sequence number (a stack in SYN-SENT
// drops a reset that does not acknowledge exactly SYN + 1); so does a FIN.
TEST_F(TcpResetTest, FramesAndTheAcknowledgmentsTheApplicationTakes) {
  struct Case {
    const char* why;
    uint32_t ackNumber;
    uint32_t endSeq;
    ULONG flags;
    USHORT closeState;
    uint32_t wantAck;
  } cases[] = {
      {"a record of data segments: acknowledgment as recorded", 7777, 5000, 0, 0, 5000},
      {"a pending record, made from the SYN with sequence 1000: 1001", 0, 1000, FILTER_PENDING, 0, 1001},
      {"the SYN at the top of the sequence space wraps to 0", 0, 0xFFFFFFFF, FILTER_PENDING, 0, 0},
      {"a segment with FIN from the application counts it", 7777, 7000, 0, FILTER_CLOSE_APPLICATION, 7001},
      {"a SYN with FIN counts both", 0, 1000, FILTER_PENDING, FILTER_CLOSE_APPLICATION, 1002},
      {"a FIN seen from the proxy only is not the application's", 7777, 5000, 0, FILTER_CLOSE_PROXY, 5000},
  };
  uint16_t id = 0;
  for (const Case& c : cases) {
    hostsim::ClearEvents();
    FILTER record = Connection(c.ackNumber, c.endSeq, c.flags, c.closeState);
    Reset(&record);
    id++;
    const std::vector<frames::Bytes> ups = Ups();
    ASSERT_EQ(ups.size(), 1u) << c.why;
    EXPECT_FRAME(ups[0], SameAs(ExpectedReset(id, c.ackNumber, c.wantAck)),
                 Ethernet(Src("02:00:00:00:00:fe"), Dst("02:00:00:00:00:01")),
                 Ipv4(Src("192.0.2.7"), Dst("10.0.0.5"), Protocol(6), Ttl(60), Id(id), Length(40)),
                 Tcp(SrcPort(80), DstPort(50000), Seq(c.ackNumber), Ack(c.wantAck), Flags("RA"), Window(32000)),
                 ChecksumsValid())
        << c.why;
  }
}

// The reset is sent whatever the adapter's link and address, which only
// control messages need.
TEST_F(TcpResetTest, SentWhateverTheLinkAndAddress) {
  adapter_->LinkStatus = NDIS_STATUS_MEDIA_DISCONNECT;
  AdapterClearFlags(adapter_, ADAPTER_HAS_IP);
  MacBlock.AgentIpAddr = 0;
  FILTER record = Connection(1, 2);
  Reset(&record);
  adapter_->LinkStatus = NDIS_STATUS_MEDIA_CONNECT;
  AdapterSetFlags(adapter_, ADAPTER_HAS_IP);
  EXPECT_EQ(Ups().size(), 1u);
}

// Two resets in a row carry consecutive identifications, and a control
// message between them takes the next one: the counter is shared.
TEST_F(TcpResetTest, IdentificationsAreSharedWithControlMessages) {
  FILTER record = Connection(1, 2);
  Reset(&record);
  Send(nullptr, CONTROL_ENTRY_REMOVED);
  Reset(&record);
  Reset(&record);
  const std::vector<frames::Bytes> ups = Ups();
  ASSERT_EQ(ups.size(), 4u);
  EXPECT_FRAME(ups[0], Ipv4(Id(1)));
  EXPECT_FRAME(ups[1], Ipv4(Id(2)), Udp(SrcPort(kControlPort)));
  EXPECT_FRAME(ups[2], Ipv4(Id(3)));
  EXPECT_FRAME(ups[3], Ipv4(Id(4)));
}

// A reset that cannot be built is lost with its counter, and everything
// taken goes back.
TEST_F(TcpResetTest, AResetThatCannotBeBuiltTakesNothing) {
  struct Case {
    const char* why;
    QZ_SLOT slot;
    LONG packetFailures;
    LONG bufferFailures;
  } cases[] = {
      {"no host packet", QzSlotAllocatePacket, 1, 0},
      {"no host buffer", QzSlotAllocateBuffer, 0, 1},
  };
  for (const Case& c : cases) {
    adapter_->PacketAllocFailures = 0;
    adapter_->BufferAllocFailures = 0;
    hostsim::FailSlot(c.slot, QZ_STATUS_RESOURCES);
    FILTER record = Connection(1, 2, FILTER_PENDING);
    Reset(&record);
    EXPECT_TRUE(Ups().empty()) << c.why;
    EXPECT_EQ(adapter_->PacketAllocFailures, c.packetFailures) << c.why;
    EXPECT_EQ(adapter_->BufferAllocFailures, c.bufferFailures) << c.why;
    EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES)) << c.why;
    EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u) << c.why;
  }
}

// Held packets are discarded first, whether or not the reset can be built:
// their descriptors go back and nothing of them goes up.
TEST_F(TcpResetTest, HeldPacketsGoEvenWhenTheResetCannotBeBuilt) {
  for (bool fails : {false, true}) {
    FILTER record = Connection(0, 1000, FILTER_PENDING);
    for (uint8_t tag = 0; tag < 3; tag++) {
      QZPACKET* p = PluginPacket(adapter_, UdpFrame(tag));
      ASSERT_NE(p, nullptr);
      RecursiveLockAcquire(&adapter_->Lock);
      FilterHoldPacket(&record, p);
      RecursiveLockRelease(&adapter_->Lock);
    }
    hostsim::ClearEvents();
    if (fails) hostsim::FailSlot(QzSlotAllocatePacket, QZ_STATUS_RESOURCES);
    Reset(&record);
    hostsim::Flush();  // the reset comes back from the stack
    EXPECT_EQ(record.PendingHead, nullptr) << fails;
    EXPECT_EQ(record.PendingTail, nullptr) << fails;
    const std::vector<frames::Bytes> ups = Ups();
    ASSERT_EQ(ups.size(), fails ? 0u : 1u);
    if (!fails) {
      EXPECT_FRAME(ups[0], Tcp(Flags("RA"), Ack(1001)));
    }
    EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES)) << fails;
    EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u) << fails;
  }
}

}  // namespace
}  // namespace vyraim_test
