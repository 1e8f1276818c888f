// Frames of the plug-in's own in a coalescing slice: what a built frame
// carries, and that every failure gives back what it took.
#include "adapter_fixture.h"

namespace vyraim_test {
namespace {

using OwnFrameTest = AdapterTest;

TEST_F(OwnFrameTest, FrameLiesInASliceWithItsDescriptor) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  RecursiveLockAcquire(&a->Lock);
  PUCHAR frame = nullptr;
  QZPACKET* packet = AllocateOwnFrame(a, 120, &frame);
  ASSERT_NE(packet, nullptr);
  auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(packet));
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(frame, descriptor->Buffer);
  EXPECT_EQ(PacketCompletionContext(packet), nullptr);
  EXPECT_EQ(PacketTotalLength(packet), 120u);
  EXPECT_EQ(BufferData(descriptor->HostBuffer), frame);
  EXPECT_EQ(a->CoalesceFreeQueue.Count, 1999u);
  EXPECT_EQ(CopiedPacketCount, 1);
  ReleaseOwnFrame(a, packet);
  RecursiveLockRelease(&a->Lock);
  EXPECT_EQ(a->CoalesceFreeQueue.Count, 2000u);
}

// Each way to fail, and the counter that tells it; the pool comes back
// whole every time (the teardown checks the host's packets and buffers).
TEST_F(OwnFrameTest, FailuresGiveBackWhatTheyTook) {
  struct Case {
    const char* why;
    bool hostFails;
    QZ_SLOT slot;  // the host call that fails
    ULONG length;
    LONG packetFailures;
    LONG bufferFailures;
  } cases[] = {
      {"no host packet", true, QzSlotAllocatePacket, 60, 1, 0},
      {"no host buffer", true, QzSlotAllocateBuffer, 60, 0, 1},
      {"the buffer does not chain", true, QzSlotAddFragToPacketHead, 60, 0, 1},
      {"longer than a slice", false, QzSlotAllocatePacket, COALESCE_SLICE_SIZE + 1, 0, 0},
  };
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  for (const Case& c : cases) {
    a->PacketAllocFailures = 0;
    a->BufferAllocFailures = 0;
    if (c.hostFails) hostsim::FailSlot(c.slot, QZ_STATUS_RESOURCES);
    RecursiveLockAcquire(&a->Lock);
    PUCHAR frame = reinterpret_cast<PUCHAR>(1);
    EXPECT_EQ(AllocateOwnFrame(a, c.length, &frame), nullptr) << c.why;
    RecursiveLockRelease(&a->Lock);
    EXPECT_EQ(frame, nullptr) << c.why;
    EXPECT_EQ(a->PacketAllocFailures, c.packetFailures) << c.why;
    EXPECT_EQ(a->BufferAllocFailures, c.bufferFailures) << c.why;
    EXPECT_EQ(a->CoalesceFreeQueue.Count, 2000u) << c.why;
    EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u) << c.why;
    EXPECT_EQ(hostsim::GetStats().buffersAlive, 0u) << c.why;
  }
}

TEST_F(OwnFrameTest, EmptyPoolBuildsNothing) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  RecursiveLockAcquire(&a->Lock);
  std::vector<QZPACKET*> all;
  PUCHAR frame = nullptr;
  for (QZPACKET* p; (p = AllocateOwnFrame(a, 60, &frame)) != nullptr;) all.push_back(p);
  EXPECT_EQ(all.size(), static_cast<size_t>(COALESCE_SLICES));
  EXPECT_EQ(hostsim::GetStats().packetsAlive, static_cast<size_t>(COALESCE_SLICES));
  for (QZPACKET* p : all) ReleaseOwnFrame(a, p);
  RecursiveLockRelease(&a->Lock);
}

#ifndef NDEBUG
using OwnFrameDeathTest = AdapterTest;

// The contract is checked where it is written: a caller without the
// adapter's Lock stops the machine before it touches the pool.
TEST_F(OwnFrameDeathTest, BuildingWithoutTheLockStopsTheMachine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  PUCHAR frame = nullptr;
  EXPECT_DEATH(AllocateOwnFrame(a, 60, &frame), "BUGCHECK: KeBugCheckEx 0x56590001");
}
#endif

}  // namespace
}  // namespace vyraim_test
