// The send and receive hooks, the split of a frame into MAC header and
// rest, and the hand-overs of the plug-in's own packets to the host.
#include "adapter_fixture.h"
#include "entry/hooks.h"
#include "frames/build.h"
#include "packet_checks.h"

namespace vyraim_test {
namespace {

using PacketPathTest = AdapterTest;
using namespace frames::check;

// Who has 10.0.0.1, asks 10.0.0.5 (02:00:00:00:00:01).
hostsim::Frame ArpRequest() {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.arp = frames::ArpFields{1, {}, {10, 0, 0, 5}, {}, {10, 0, 0, 1}};
  return frames::Build(fields);
}

// A UDP datagram from 10.0.0.5:12345 to 10.0.0.1:53 carrying Tag, with
// right checksums, so that a hand-over that touched it would show.
hostsim::Frame Datagram(uint8_t tag = 0) {
  frames::FrameFields fields;
  fields.eth.src = {0x02, 0, 0, 0, 0, 0x01};
  fields.eth.dst = {0x02, 0, 0, 0, 0, 0x09};
  fields.ipv4 = frames::Ipv4Fields{};
  fields.ipv4->src = {10, 0, 0, 5};
  fields.ipv4->dst = {10, 0, 0, 1};
  fields.transport = frames::UdpFields{12345, 53, {}, {}};
  fields.payload = {tag};
  return frames::Build(fields);
}

hostsim::Frame BufferBytes(QZFRAGMENT* buffer) {
  return hostsim::Frame(BufferData(buffer), BufferData(buffer) + BufferLength(buffer));
}

hostsim::Frame ChainBytes(QZPACKET* packet) {
  hostsim::Frame out;
  QZFRAGMENT* buffer = nullptr;
  if (QZ_ERROR(GetFirstBuffer(packet, &buffer))) return out;
  for (; buffer != nullptr; GetNextBuffer(&buffer)) {
    hostsim::Frame bytes = BufferBytes(buffer);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

TEST_F(PacketPathTest, WithoutAFilterTableEveryFramePassesUncopied) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  hostsim::SendResult sent = hostsim::Send("eth0", Datagram(), {4, 0});
  EXPECT_TRUE(sent.called);
  EXPECT_EQ(sent.status, QZ_STATUS_PACKET_PASS);
  std::vector<hostsim::Event> passed = EventsOf(hostsim::EventKind::Passed);
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_FRAME(passed[0].frame, SameAs(Datagram()));
  // The host ended the hook; nothing was copied.
  EXPECT_EQ(SendHooksInFlight, 0);
  EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
  EXPECT_EQ(hostsim::Receive("eth0", Datagram()).status, QZ_STATUS_PACKET_PASS);
  EXPECT_EQ(ReceiveHooksInFlight, 0);
}

// With rows in the table every frame is copied whole, MAC header first, and
// offered to the packet path, which so far leaves it: the original passes.
TEST_F(PacketPathTest, WithRowsEveryFrameIsCopiedAndOffered) {
  LoadWith(0x800, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  MacBlock.NumSubnetFilters = 1;
  for (const std::vector<size_t>& split : {std::vector<size_t>{}, {0, 3, 0, 5}, {100}}) {
    hostsim::SendResult sent = hostsim::Send("eth0", ArpRequest(), split);
    EXPECT_EQ(sent.status, QZ_STATUS_PACKET_PASS);
  }
  const std::vector<hostsim::Event> passed = EventsOf(hostsim::EventKind::Passed);
  EXPECT_EQ(passed.size(), 3u);
  // The copy is what was offered; the original went out as it came.
  for (const hostsim::Event& e : passed) {
    EXPECT_FRAME(e.frame, Arp(Op(1), SenderIp("10.0.0.5"), TargetIp("10.0.0.1")), SameAs(ArpRequest()));
  }
  EXPECT_EQ(CountPrinted("VyraSend\n"), 3u);
  EXPECT_EQ(SendHooksInFlight, 0);
  EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
  MacBlock.NumSubnetFilters = 0;
}

TEST_F(PacketPathTest, CopyFailuresLetTheFramePass) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  struct Case {
    QZ_SLOT slot;
    const char* line;
  } cases[] = {
      {QzSlotCopyFragment, "VyraSend: QzZelCopyFragment failed\n"},
      {QzSlotCopyPacket, "VyraSend: QzZelCopyPacket failed\n"},
      {QzSlotAddFragToPacketHead, "VyraSend: QzZelAddFragToPacketHead failed\n"},
  };
  MacBlock.NumSubnetFilters = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    hostsim::FailSlot(c.slot, QZ_STATUS_FAILURE);
    EXPECT_EQ(hostsim::Send("eth0", Datagram()).status, QZ_STATUS_PACKET_PASS);
    EXPECT_TRUE(Printed(c.line));  // whatever the flags
    EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
    EXPECT_EQ(hostsim::GetStats().buffersAlive, 0u);
  }
  // A binding the plug-in has no adapter for.
  hostsim::FailSlot(QzSlotAllocateMemory, QZ_STATUS_RESOURCES);
  hostsim::AddBinding(Binding("eth1", 2, Ip(10, 0, 1, 5)));
  EXPECT_EQ(hostsim::Send("eth1", Datagram()).status, QZ_STATUS_PACKET_PASS);
  EXPECT_TRUE(Printed("VyraSend: No adapter for binding!\n"));
  EXPECT_EQ(SendHooksInFlight, 0);
  MacBlock.NumSubnetFilters = 0;
}

TEST_F(PacketPathTest, SplitSeparatesTheMacHeaderFromTheRest) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  const hostsim::Frame frame = Datagram();
  const hostsim::Frame mac(frame.begin(), frame.begin() + 14);
  const hostsim::Frame rest(frame.begin() + 14, frame.end());
  // A first buffer of exactly 14 bytes, and one holding the whole frame.
  for (bool separateHeader : {true, false}) {
    SCOPED_TRACE(separateHeader);
    QZPACKET* packet = PluginPacket(a, frame);
    if (separateHeader) {
      QZFRAGMENT* whole = nullptr;
      GetFirstBuffer(packet, &whole);
      AdjustBufferLength(whole, 14, packet);
      QZFRAGMENT* tail = nullptr;
      AllocateBuffer(static_cast<ULONG>(rest.size()), BufferData(whole) + 14, &tail, 1);
      ASSERT_EQ(UnchainBuffer(whole, packet), QZ_STATUS_SUCCESS);
      QzZelAddFragToPacketHead(packet, tail);
      QzZelAddFragToPacketHead(packet, whole);
    }
    ASSERT_EQ(PacketTotalLength(packet), frame.size());
    QZFRAGMENT* m = nullptr;
    QZPACKET* n = nullptr;
    ASSERT_EQ(SplitMacFromPacket(packet, &m, &n), QZ_STATUS_SUCCESS);
    EXPECT_EQ(BufferBytes(m), mac);
    EXPECT_EQ(ChainBytes(n), rest);
    EXPECT_EQ(PacketTotalLength(n), rest.size());
    EXPECT_EQ(PacketOriginalPacket(n), packet);
    FreeBuffer(m, 1);
    FreePacket(n, 1);
    Indicate(a, packet);  // gives the packet and its slice back
    hostsim::Flush();
  }
  EXPECT_EQ(hostsim::GetStats().buffersAlive, 0u);
}

TEST_F(PacketPathTest, SplitRefusesAFrameShorterThanAMacHeader) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  QZPACKET* packet = PluginPacket(a, hostsim::Frame(10, 0xee));
  QZFRAGMENT* m = nullptr;
  QZPACKET* n = nullptr;
  EXPECT_EQ(SplitMacFromPacket(packet, &m, &n), QZ_STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(Printed("First frag less then 14\n"));
  // The hand-over of such a packet frees it and its slice silently.
  km::DebugClear();
  Indicate(a, packet);
  EXPECT_TRUE(EventsOf(hostsim::EventKind::Up).empty());
  EXPECT_EQ(IndicationsOutstanding, 0);
  EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
}

TEST_F(PacketPathTest, HandOversReachTheHostAndComeBack) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  Indicate(a, PluginPacket(a, Datagram(1)));
  RecursiveLockAcquire(&a->Lock);
  MPSendPacket(a, PluginPacket(a, Datagram(2)));
  RecursiveLockRelease(&a->Lock);
  EXPECT_EQ(IndicationsOutstanding, 1);
  EXPECT_EQ(SendsOutstanding, 1);
  EXPECT_EQ(a->OutstandingPackets, 2);
  EXPECT_EQ(a->CoalesceFreeQueue.Count, 1998u);

  hostsim::Flush();
  std::vector<hostsim::Event> up = EventsOf(hostsim::EventKind::Up);
  std::vector<hostsim::Event> wire = EventsOf(hostsim::EventKind::Wire);
  ASSERT_EQ(up.size(), 1u);
  ASSERT_EQ(wire.size(), 1u);
  // Each went its own way, as built.
  EXPECT_FRAME(up[0].frame, Payload({1}), ChecksumsValid(), SameAs(Datagram(1)));
  EXPECT_FRAME(wire[0].frame, Payload({2}), ChecksumsValid(), SameAs(Datagram(2)));
  EXPECT_EQ(IndicationsOutstanding, 0);
  EXPECT_EQ(SendsOutstanding, 0);
  EXPECT_EQ(a->OutstandingPackets, 0);
  EXPECT_EQ(a->CoalesceFreeQueue.Count, 2000u);
}

TEST_F(PacketPathTest, RefusedHandOverFreesEverythingAndReturnsTheSlice) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  hostsim::FailSlot(QzSlotIndicateReceive, QZ_STATUS_FAILURE);
  Indicate(a, PluginPacket(a, Datagram()));
  EXPECT_TRUE(EventsOf(hostsim::EventKind::Up).empty());
  EXPECT_EQ(IndicationsOutstanding, 0);
  EXPECT_EQ(a->OutstandingPackets, 0);
  EXPECT_EQ(a->CoalesceFreeQueue.Count, 2000u);
  EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
  EXPECT_EQ(hostsim::GetStats().buffersAlive, 0u);
}

TEST_F(PacketPathTest, UnbindingAdapterFreesWithoutCallingTheHost) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  hostsim::SetHold(true);
  Indicate(a, PluginPacket(a, Datagram(1)));  // keeps the unbind waiting
  QZPACKET* late = PluginPacket(a, Datagram(2));  // built before the unbind began
  ADAPTER* held = AdapterLookup(hostsim::FindBinding("eth0"));
  hostsim::RemoveBinding("eth0");
  ASSERT_TRUE(AdapterFlagSet(a, ADAPTER_UNBINDING));
  Indicate(a, late);
  // Only the first went up; the late one was freed.
  const std::vector<hostsim::Event> up = EventsOf(hostsim::EventKind::Up);
  EXPECT_EQ(up.size(), 1u);
  if (!up.empty()) {
    EXPECT_FRAME(up[0].frame, Payload({1}));
  }
  EXPECT_EQ(a->CoalesceFreeQueue.Count, 1999u);
  hostsim::CompleteHeld();
  EXPECT_EQ(AdapterCount, 0u);
  AdapterDereference(held);
}

}  // namespace
}  // namespace vyraim_test

namespace vyraim_test {
namespace {

// The host refuses a hand-over once the binding is on its way out; the
// descriptor it gave back was the last one the unbind waited for, and the
// holder of the adapter's reference finishes the unbind.
TEST_F(PacketPathTest, UnbindFinishesWhenAHandOverIsRefusedOnTheWayOut) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterLookup(hostsim::FindBinding("eth0"));
  QZPACKET* packet = PluginPacket(a, Datagram());  // its slice is taken
  hostsim::RemoveBinding("eth0");
  EXPECT_EQ(AdapterCount, 1u);  // waiting for the slice
  Indicate(a, packet);          // refused: the adapter is unbinding
  EXPECT_EQ(a->CoalesceFreeQueue.Count, 2000u);
  AdapterDereference(a);
  EXPECT_EQ(AdapterCount, 0u);
  EXPECT_EQ(hostsim::GetStats().memoryBlocks, 0u);
}

}  // namespace
}  // namespace vyraim_test
