// Events and waits: the two event kinds, the timeout forms, and the virtual
// clock letting an unanswered wait pass in no real time.
#include <thread>

#include "kernel_test.h"

namespace {

using KernelEvent = KernelTest;
using KernelWait = KernelTest;
using KernelWaitDeathTest = KernelTest;

NTSTATUS Wait(KEVENT& event, int64_t timeout) {
  LARGE_INTEGER t = Ticks(timeout);
  return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t);
}

TEST_F(KernelEvent, SetAndResetReportThePreviousState) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
  EXPECT_EQ(KeResetEvent(&event), 1);
  EXPECT_EQ(KeResetEvent(&event), 0);
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  KeClearEvent(&event);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(KernelEvent, ASatisfiedWaitResetsOnlyASynchronizationEvent) {
  KEVENT notification;
  KEVENT synchronization;
  KeInitializeEvent(&notification, NotificationEvent, TRUE);
  KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
  EXPECT_EQ(Wait(notification, 0), STATUS_SUCCESS);
  EXPECT_EQ(Wait(notification, 0), STATUS_SUCCESS);
  EXPECT_EQ(Wait(synchronization, 0), STATUS_SUCCESS);
  EXPECT_EQ(Wait(synchronization, 0), STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateEvent(&synchronization), 0);
}

TEST_F(KernelWait, UnansweredRelativeWaitPassesVirtualTime) {
  km::ClockSet(5 * km::kTicksPerSecond);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  EXPECT_EQ(Wait(event, -Ms(1000)), STATUS_TIMEOUT);
  EXPECT_EQ(km::ClockNow(), 6 * km::kTicksPerSecond);
}

TEST_F(KernelWait, AbsoluteTimeoutAndPollMoveTheClockOnlyForward) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  EXPECT_EQ(Wait(event, 3 * km::kTicksPerSecond), STATUS_TIMEOUT);
  EXPECT_EQ(km::ClockNow(), 3 * km::kTicksPerSecond);
  EXPECT_EQ(Wait(event, 1 * km::kTicksPerSecond), STATUS_TIMEOUT);  // already past
  EXPECT_EQ(Wait(event, 0), STATUS_TIMEOUT);
  EXPECT_EQ(km::ClockNow(), 3 * km::kTicksPerSecond);
}

TEST_F(KernelWait, TimerFallingDueDuringTheWaitCanSatisfyIt) {
  static KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  NDIS_TIMER timer;
  NdisInitializeTimer(
      &timer, [](PVOID, PVOID, PVOID, PVOID) { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); }, nullptr);
  NdisSetTimer(&timer, 400);
  EXPECT_EQ(Wait(event, -Ms(1000)), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(km::TimersArmed(), 0u);
}

TEST_F(KernelWait, EndlessWaitEndsWhenAnotherThreadSignals) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::thread setter([&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  setter.join();
  EXPECT_EQ(km::ClockNow(), 0);
}

TEST_F(KernelWait, RealClockWaitsForTheSignalOrTheDeadline) {
  km::ClockUseRealTime(true);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::thread setter([&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
  EXPECT_EQ(Wait(event, -60 * km::kTicksPerSecond), STATUS_SUCCESS);
  setter.join();

  KeResetEvent(&event);
  const int64_t deadline = km::ClockNow() + Ms(2);
  EXPECT_EQ(Wait(event, deadline), STATUS_TIMEOUT);
  EXPECT_GE(km::ClockNow(), deadline);
}

TEST_F(KernelWait, NdisEventsAreNotificationEvents) {
  NDIS_EVENT event;
  NdisInitializeEvent(&event);
  EXPECT_FALSE(NdisWaitEvent(&event, 250));
  EXPECT_EQ(km::ClockNow(), Ms(250));
  NdisSetEvent(&event);
  EXPECT_TRUE(NdisWaitEvent(&event, 0));
  EXPECT_TRUE(NdisWaitEvent(&event, 10));  // still signalled
  NdisResetEvent(&event);
  EXPECT_FALSE(NdisWaitEvent(&event, 10));
}

TEST_F(KernelWaitDeathTest, BlockingAboveApcLevelIsABugCheck) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  KeRaiseIrqlToDpcLevel();
  EXPECT_EQ(Wait(event, 0), STATUS_SUCCESS);  // a poll is allowed
  EXPECT_DEATH(Wait(event, -Ms(1)), "BUGCHECK: KeWaitForSingleObject");
  EXPECT_DEATH(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
               "BUGCHECK: KeWaitForSingleObject");
}

}  // namespace
