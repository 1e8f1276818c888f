// The clock and the NDIS timers: due order, cancel, re-arming from a
// routine, and the real-time clock thread.
#include <vector>

#include "kernel_test.h"

namespace {

using KernelClock = KernelTest;
using KernelTimer = KernelTest;
using KernelTimerDeathTest = KernelTest;

struct Shot {
  int id;
  int64_t time;
  KIRQL irql;
};

// One timer of a test: records each run of its routine.
struct Probe {
  NDIS_TIMER timer;
  int id = 0;
  std::vector<Shot>* shots = nullptr;
  UINT rearmMs = 0;  // 0: one shot
  KEVENT* signal = nullptr;
  PKTHREAD thread = nullptr;

  static VOID Routine(PVOID, PVOID context, PVOID, PVOID) {
    auto* probe = static_cast<Probe*>(context);
    if (probe->shots != nullptr) probe->shots->push_back({probe->id, km::ClockNow(), KeGetCurrentIrql()});
    probe->thread = KeGetCurrentThread();
    if (probe->rearmMs != 0) NdisSetTimer(&probe->timer, probe->rearmMs);
    if (probe->signal != nullptr) KeSetEvent(probe->signal, IO_NO_INCREMENT, FALSE);
  }

  void Init(int probeId, std::vector<Shot>* log) {
    id = probeId;
    shots = log;
    NdisInitializeTimer(&timer, Routine, this);
  }
};

TEST_F(KernelClock, MovesOnlyForward) {
  EXPECT_FALSE(km::ClockIsReal());
  EXPECT_EQ(km::ClockNow(), 0);
  km::ClockSet(100);
  km::ClockSet(50);
  EXPECT_EQ(km::ClockNow(), 100);
  km::ClockAdvance(25);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  EXPECT_EQ(now.QuadPart, 125);
}

// A change of the date runs no timer, however far; each keeps the wait it
// had left, in the order it had, and never goes back.
TEST_F(KernelTimer, AChangeOfTheSystemTimeKeepsEachTimersWait) {
  std::vector<Shot> shots;
  Probe probes[2];
  probes[0].Init(0, &shots);
  probes[1].Init(1, &shots);
  probes[0].rearmMs = 1000;  // a one-second timer, as the adapters have
  NdisSetTimer(&probes[0].timer, 1000);
  NdisSetTimer(&probes[1].timer, 30);
  km::ClockAdvance(Ms(10));
  const int64_t far = Ms(10) + 3'000'000'000LL * km::kTicksPerSecond;  // about a century on
  km::ClockChangeSystemTime(far);
  km::ClockChangeSystemTime(Ms(5));  // back: nothing changes
  EXPECT_EQ(km::ClockNow(), far);
  EXPECT_TRUE(shots.empty());
  EXPECT_EQ(km::TimersArmed(), 2u);
  km::ClockAdvance(Ms(1990));
  const std::vector<std::pair<int, int64_t>> want = {{1, far + Ms(20)}, {0, far + Ms(990)}, {0, far + Ms(1990)}};
  std::vector<std::pair<int, int64_t>> seen;
  for (const Shot& shot : shots) seen.emplace_back(shot.id, shot.time);
  EXPECT_EQ(seen, want);
}

TEST_F(KernelTimer, OneAdvanceRunsDueTimersInOrderAtDispatchLevel) {
  std::vector<Shot> shots;
  Probe probes[5];
  const UINT delays[5] = {30, 10, 20, 20, 60};
  for (int i = 0; i < 5; ++i) {
    probes[i].Init(i, &shots);
    NdisSetTimer(&probes[i].timer, delays[i]);
  }
  EXPECT_EQ(km::TimersArmed(), 5u);
  km::ClockAdvance(Ms(50));

  // Equal due times run in the order they were armed.
  const int order[] = {1, 2, 3, 0};
  ASSERT_EQ(shots.size(), 4u);
  for (size_t i = 0; i < shots.size(); ++i) {
    EXPECT_EQ(shots[i].id, order[i]);
    EXPECT_EQ(shots[i].time, Ms(delays[order[i]]));
    EXPECT_EQ(shots[i].irql, DISPATCH_LEVEL);
  }
  EXPECT_EQ(km::ClockNow(), Ms(50));
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(km::TimersArmed(), 1u);
  EXPECT_EQ(probes[4].timer.Armed, 1);
}

TEST_F(KernelTimer, CancelReportsWhetherItStoppedARun) {
  std::vector<Shot> shots;
  Probe probe;
  probe.Init(0, &shots);
  BOOLEAN cancelled = TRUE;
  NdisCancelTimer(&probe.timer, &cancelled);
  EXPECT_FALSE(cancelled);  // never armed

  NdisSetTimer(&probe.timer, 10);
  NdisCancelTimer(&probe.timer, &cancelled);
  EXPECT_TRUE(cancelled);
  km::ClockAdvance(Ms(20));
  EXPECT_TRUE(shots.empty());

  NdisSetTimer(&probe.timer, 10);
  km::ClockAdvance(Ms(10));
  NdisCancelTimer(&probe.timer, &cancelled);
  EXPECT_FALSE(cancelled);  // already ran
  EXPECT_EQ(shots.size(), 1u);
}

TEST_F(KernelTimer, SettingAgainMovesTheTimerAndInitialisingDisarmsIt) {
  std::vector<Shot> shots;
  Probe probe;
  probe.Init(0, &shots);
  NdisSetTimer(&probe.timer, 10);
  NdisSetTimer(&probe.timer, 40);
  EXPECT_EQ(km::TimersArmed(), 1u);
  km::ClockAdvance(Ms(100));
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].time, Ms(40));

  NdisSetTimer(&probe.timer, 10);
  probe.Init(0, &shots);
  EXPECT_EQ(km::TimersArmed(), 0u);
  km::ClockAdvance(Ms(100));
  EXPECT_EQ(shots.size(), 1u);
}

TEST_F(KernelTimer, RoutineMayRearmWithinTheSameAdvance) {
  std::vector<Shot> shots;
  Probe periodic;
  Probe other;
  periodic.Init(0, &shots);
  periodic.rearmMs = 10;
  other.Init(1, &shots);
  NdisSetTimer(&periodic.timer, 10);
  NdisSetTimer(&other.timer, 25);
  km::ClockAdvance(Ms(35));

  const std::pair<int, int64_t> want[] = {{0, Ms(10)}, {0, Ms(20)}, {1, Ms(25)}, {0, Ms(30)}};
  ASSERT_EQ(shots.size(), std::size(want));
  for (size_t i = 0; i < shots.size(); ++i) {
    EXPECT_EQ(shots[i].id, want[i].first);
    EXPECT_EQ(shots[i].time, want[i].second);
  }
  EXPECT_EQ(km::TimersArmed(), 1u);
  EXPECT_EQ(periodic.timer.DueTime, Ms(40));
}

TEST_F(KernelTimer, RealClockRunsTimersOnItsOwnThread) {
  KEVENT fired;
  KeInitializeEvent(&fired, NotificationEvent, FALSE);
  std::vector<Shot> shots;
  Probe probe;
  probe.Init(0, &shots);
  probe.signal = &fired;

  km::ClockSet(Ms(500));
  km::ClockUseRealTime(true);
  EXPECT_TRUE(km::ClockIsReal());
  EXPECT_GE(km::ClockNow(), Ms(500));
  NdisSetTimer(&probe.timer, 1);
  EXPECT_EQ(KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].irql, DISPATCH_LEVEL);
  EXPECT_GE(shots[0].time, Ms(501));
  EXPECT_NE(probe.thread, KeGetCurrentThread());

  // Moving real time forward makes a far-off timer due at once.
  KeResetEvent(&fired);
  NdisSetTimer(&probe.timer, 3600 * 1000);
  km::ClockAdvance(3601 * km::kTicksPerSecond);
  EXPECT_EQ(KeWaitForSingleObject(&fired, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_GE(km::ClockNow(), 3601 * km::kTicksPerSecond);

  km::ClockUseRealTime(false);
  const int64_t frozen = km::ClockNow();
  EXPECT_EQ(km::ClockNow(), frozen);
  km::ClockAdvance(Ms(1));
  EXPECT_EQ(km::ClockNow(), frozen + Ms(1));
}

// A gated routine is in flight: off the queue, so a cancel finds nothing to
// cancel, and it runs once the gate lets it.
TEST_F(KernelTimer, GateHoldsARoutineInFlight) {
  std::vector<Shot> shots;
  Probe probe;
  probe.Init(0, &shots);
  KEVENT reached, go;
  KeInitializeEvent(&reached, NotificationEvent, FALSE);
  KeInitializeEvent(&go, NotificationEvent, FALSE);
  km::ClockSetTimerGate([&](PVOID context) {
    EXPECT_EQ(context, &probe);
    KeSetEvent(&reached, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
  });
  km::ClockUseRealTime(true);
  NdisSetTimer(&probe.timer, 1);
  EXPECT_EQ(KeWaitForSingleObject(&reached, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  BOOLEAN cancelled = TRUE;
  NdisCancelTimer(&probe.timer, &cancelled);
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(shots.empty());
  KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
  km::ClockUseRealTime(false);  // joins the clock thread: the routine has returned
  EXPECT_EQ(shots.size(), 1u);
  km::ClockSetTimerGate(nullptr);
}

TEST_F(KernelTimerDeathTest, RoutineLeavingTheIrqlChangedIsABugCheck) {
  NDIS_TIMER timer;
  NdisInitializeTimer(
      &timer, [](PVOID, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
  NdisSetTimer(&timer, 1);
  EXPECT_DEATH(km::ClockAdvance(Ms(1)), "BUGCHECK: timer routine returned at IRQL 0");
}

}  // namespace
