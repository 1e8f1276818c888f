// What may still reach an ADAPTER once its unbind has begun: a timer
// routine already in flight, and a packet path that looked the adapter up
// before the unbind. Neither may ever touch freed memory.
#include <thread>

#include "adapter_fixture.h"

namespace vyraim_test {
namespace {

constexpr size_t kRecordOnly = 1;  // the ADAPTER block, its pool and lists gone

// Holds the adapter's timer routine in flight, between leaving the timer
// queue and running, until Release.
class TimerHold {
 public:
  explicit TimerHold(ADAPTER* adapter) {
    KeInitializeEvent(&reached_, NotificationEvent, FALSE);
    KeInitializeEvent(&go_, NotificationEvent, FALSE);
    km::ClockSetTimerGate([this, adapter](PVOID context) {
      if (context != &adapter->AgingTimer) return;
      KeSetEvent(&reached_, IO_NO_INCREMENT, FALSE);
      KeWaitForSingleObject(&go_, Executive, KernelMode, FALSE, nullptr);
    });
  }
  ~TimerHold() { km::ClockSetTimerGate(nullptr); }

  // Returns once the routine is held.
  bool Reached() { return KeWaitForSingleObject(&reached_, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS; }
  void Release() { KeSetEvent(&go_, IO_NO_INCREMENT, FALSE); }

 private:
  KEVENT reached_;
  KEVENT go_;
};

using AdapterLifetimeTest = AdapterTest;

// With the real clock the timer fires on the clock's thread; the gate holds
// its routine between leaving the queue and running, while this thread
// unbinds. The routine's reference keeps the record alive until it has seen
// the unbind and declined to re-arm.
TEST_F(AdapterLifetimeTest, TimerRoutineInFlightOutlivesTheUnbind) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* adapter = AdapterOf("eth0");
  ASSERT_NE(adapter, nullptr);

  TimerHold hold(adapter);
  km::ClockUseRealTime(true);
  ASSERT_TRUE(hold.Reached());

  hostsim::RemoveBinding("eth0");
  EXPECT_EQ(AdapterCount, 0u);
  EXPECT_EQ(hostsim::GetStats().memoryBlocks, kRecordOnly);

  hold.Release();
  km::ClockUseRealTime(false);  // joins the clock thread: the routine has returned
  EXPECT_EQ(hostsim::GetStats().memoryBlocks, 0u);
  EXPECT_EQ(km::TimersArmed(), 0u);
}

// The unload does not return while a timer routine still holds its
// adapter's record: on the virtual clock the routine runs on the thread that
// moved the time, gated, while another thread unloads.
TEST_F(AdapterLifetimeTest, UnloadWaitsForATimerRoutineInFlight) {
  LoadWith(0x4, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* adapter = AdapterOf("eth0");
  TimerHold hold(adapter);
  std::thread ticker([] { km::ClockAdvance(km::kTicksPerSecond); });
  ASSERT_TRUE(hold.Reached());

  KEVENT deleted;
  KeInitializeEvent(&deleted, NotificationEvent, FALSE);
  km::DebugSetEcho([&](const std::string& line) {
    if (line == "DeleteAdapters\n") KeSetEvent(&deleted, IO_NO_INCREMENT, FALSE);
  });
  std::thread unloader([this] { Unload(); });
  KeWaitForSingleObject(&deleted, Executive, KernelMode, FALSE, nullptr);
  // Out of the list, still held by the routine: the unload waits for it.
  EXPECT_EQ(InterlockedCompareExchange(&AdapterRecords, 0, 0), 1);
  EXPECT_FALSE(Printed("PluginUnload - end\n"));
  hold.Release();
  unloader.join();
  ticker.join();
  km::DebugSetEcho({});
  EXPECT_TRUE(Printed("PluginUnload - end\n"));
}

// A send hook holds its lookup's reference across an unbind that finishes
// at once (nothing outstanding): the pool is gone, and neither a pop nor a
// frame of the plug-in's own may reach it.
TEST_F(AdapterLifetimeTest, PoolIsOutOfReachOnceTheUnbindFreesIt) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* adapter = AdapterLookup(hostsim::FindBinding("eth0"));
  ASSERT_NE(adapter, nullptr);
  hostsim::RemoveBinding("eth0");
  EXPECT_EQ(adapter->CoalesceDesc, nullptr);

  RecursiveLockAcquire(&adapter->Lock);
  EXPECT_EQ(PopQueue(&adapter->CoalesceFreeQueue), nullptr);
  PUCHAR frame = nullptr;
  EXPECT_EQ(AllocateOwnFrame(adapter, 60, &frame), nullptr);
  RecursiveLockRelease(&adapter->Lock);
  EXPECT_EQ(hostsim::GetStats().memoryBlocks, kRecordOnly);
  AdapterDereference(adapter);
  EXPECT_EQ(hostsim::GetStats().memoryBlocks, 0u);
}

// The unbind releases what the tables hold before it waits for the pool:
// a held packet's descriptor would otherwise never come back.
TEST_F(AdapterLifetimeTest, UnbindClearsTheTablesBeforeItWaits) {
  LoadWith(0x400, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* adapter = AdapterOf("eth0");
  hostsim::SetHold(true);
  Indicate(adapter, PluginPacket(adapter, UdpFrame()));
  km::DebugClear();
  hostsim::RemoveBinding("eth0");
  EXPECT_EQ(AdapterCount, 1u);  // one indication still out
  EXPECT_EQ(CountPrinted("==>FragmentClearEntries\n"), 1u);
  // Nothing new can be held while it waits: the pool gives out no slice.
  EXPECT_EQ(PluginPacket(adapter, UdpFrame()), nullptr);
  EXPECT_EQ(hostsim::CompleteHeld(), 1u);
  EXPECT_EQ(AdapterCount, 0u);
}

}  // namespace
}  // namespace vyraim_test
