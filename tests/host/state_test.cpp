#include "fake_plugin.h"

namespace hosttest {
namespace {

using HostState = HostTest;

TEST_F(HostState, FailSlotFailsTheNextCallsUncalled) {
  ASSERT_EQ(plug.Register(), STATUS_SUCCESS);
  hostsim::FailSlot(QzSlotAllocateMemory, QZ_STATUS_RESOURCES, 2);
  hostsim::FailSlot(QzSlotAllocatePacket, QZ_STATUS_FAILURE);

  PVOID memory = nullptr;
  EXPECT_EQ(plug.AllocateMemory(16, &memory), QZ_STATUS_RESOURCES);
  EXPECT_EQ(plug.AllocateMemory(16, &memory), QZ_STATUS_RESOURCES);
  EXPECT_EQ(memory, nullptr);
  EXPECT_EQ(hostsim::GetStats().memoryBlocks, 0u);
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Host), 0u);
  ASSERT_EQ(plug.AllocateMemory(16, &memory), QZ_STATUS_SUCCESS);
  EXPECT_NE(memory, nullptr);

  // Only the named slot fails.
  QZFRAGMENT* b = nullptr;
  ASSERT_EQ(plug.AllocateBuffer(memory, 16, &b), QZ_STATUS_SUCCESS);
  QZPACKET* p = nullptr;
  EXPECT_EQ(plug.AllocatePacket(&p), QZ_STATUS_FAILURE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
  ASSERT_EQ(plug.AllocatePacket(&p), QZ_STATUS_SUCCESS);

  // A refused unregister leaves the plug-in registered.
  hostsim::FailSlot(QzSlotUnregisterPlugin, QZ_STATUS_FAILURE);
  EXPECT_EQ(plug.Unregister(), QZ_STATUS_FAILURE);
  EXPECT_TRUE(hostsim::Registered());

  EXPECT_EQ(plug.FreePacket(p), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.FreeBuffer(b), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.FreeMemory(memory), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.Unregister(), QZ_STATUS_SUCCESS);
  ExpectClean();
}

TEST_F(HostState, ResetGivesEverythingBack) {
  Attach();
  hostsim::SetHold(true);
  hostsim::SetFilterCount(3);
  hostsim::FailSlot(QzSlotCopyPacket, QZ_STATUS_RESOURCES, 5);
  QZPACKET* p = plug.MakePacket({FrameOf(14)});
  QZPACKET* n = plug.MakePacket({FrameOf(20), FrameOf(8)});
  QZFRAGMENT* m = plug.MakeBuffer(FrameOf(14));
  ASSERT_EQ(plug.SendPacket(eth0, filter, p, m, n), QZ_STATUS_SUCCESS);
  hostsim::Send("eth0", FrameOf(60));
  plug.MakeBuffer(FrameOf(4));
  PVOID memory = nullptr;
  ASSERT_EQ(plug.AllocateMemory(100, &memory), QZ_STATUS_SUCCESS);
  plug.FreeMemory(&memory);  // a fault, recorded
  hostsim::Stats before = hostsim::GetStats();
  EXPECT_GT(before.packetsAlive, 0u);
  EXPECT_GT(before.memoryBlocks, 0u);
  EXPECT_EQ(before.held, 2u);
  EXPECT_FALSE(hostsim::Events().empty());
  EXPECT_FALSE(hostsim::Faults().empty());

  hostsim::Reset();
  hostsim::Stats after = hostsim::GetStats();
  EXPECT_EQ(after.handedOver + after.held + after.packetsAlive + after.buffersAlive +
                after.memoryBlocks,
            0u);
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Host), 0u);
  EXPECT_TRUE(km::LedgerFaults().empty());
  EXPECT_TRUE(hostsim::Events().empty());
  EXPECT_TRUE(hostsim::Faults().empty());
  EXPECT_FALSE(hostsim::Registered());
  EXPECT_TRUE(hostsim::Bindings().empty());
  EXPECT_EQ(hostsim::CompleteHeld(), 0u);
  EXPECT_TRUE(plug.Calls(HookCall::SendComplete).empty());

  // The next machine starts afresh: one filter, no hold, no fault switches.
  km::Reset();
  hostsim::Install();
  plug.ClearCalls();
  Attach();
  PVOID filters[4];
  ULONG count = 4;
  EXPECT_EQ(plug.ListFilter(filters, &count), QZ_STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  QZPACKET* copy = nullptr;
  QZPACKET* source = plug.MakePacket({FrameOf(30)});
  EXPECT_EQ(plug.CopyPacket(source, &copy), QZ_STATUS_SUCCESS);
  hostsim::Send("eth0", FrameOf(60));
  EXPECT_EQ(plug.Calls(HookCall::SendComplete).size(), 1u);
  EXPECT_EQ(hostsim::GetStats().held, 0u);
  plug.FreeOwned(source);
  EXPECT_EQ(plug.FreePacket(copy), QZ_STATUS_SUCCESS);
  ExpectClean();
}

}  // namespace
}  // namespace hosttest
