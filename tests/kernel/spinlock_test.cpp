// Spin locks exclude other threads for real, track their owner and keep the
// IRQL rules.
#include <thread>
#include <vector>

#include "kernel_test.h"

namespace {

using KernelSpinLock = KernelTest;
using KernelSpinLockDeathTest = KernelTest;

ULONG_PTR Word(const KSPIN_LOCK& lock) { return __atomic_load_n(&lock, __ATOMIC_ACQUIRE); }

TEST_F(KernelSpinLock, HoldsOwnerAndDispatchLevelWhileTaken) {
  KSPIN_LOCK lock = 0x5A5A;  // initialisation must clear whatever was there
  KeInitializeSpinLock(&lock);
  EXPECT_EQ(Word(lock), 0u);

  KIRQL old = HIGH_LEVEL;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(Word(lock), reinterpret_cast<ULONG_PTR>(KeGetCurrentThread()));
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(Word(lock), 0u);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // The DPC-level pair leaves the IRQL alone.
  const KIRQL dpc = KeRaiseIrqlToDpcLevel();
  KeAcquireSpinLockAtDpcLevel(&lock);
  EXPECT_EQ(Word(lock), reinterpret_cast<ULONG_PTR>(KeGetCurrentThread()));
  KeReleaseSpinLockFromDpcLevel(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeLowerIrql(dpc);
}

TEST_F(KernelSpinLock, ExcludesOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;  // plain on purpose: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        const long seen = counter;
        std::this_thread::yield();  // widen the window a broken lock would leave open
        counter = seen + 1;
        KeReleaseSpinLock(&lock, old);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kEach);
}

TEST_F(KernelSpinLockDeathTest, MisuseIsABugCheck) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  EXPECT_DEATH(
      {
        KeAcquireSpinLock(&lock, &old);
        KeAcquireSpinLock(&lock, &old);
      },
      "BUGCHECK: spin lock acquired again");
  EXPECT_DEATH(KeReleaseSpinLock(&lock, PASSIVE_LEVEL), "BUGCHECK: spin lock released by a thread");
  EXPECT_DEATH(
      {
        std::thread([&] { KeAcquireSpinLock(&lock, &old); }).join();
        KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
      },
      "BUGCHECK: spin lock released by a thread");
  EXPECT_DEATH(
      {
        KeRaiseIrql(HIGH_LEVEL, &old);
        KeAcquireSpinLock(&lock, &old);
      },
      "BUGCHECK: KeAcquireSpinLock called at IRQL 15");
  EXPECT_DEATH(KeAcquireSpinLockAtDpcLevel(&lock), "BUGCHECK: KeAcquireSpinLockAtDpcLevel called at IRQL 0");
}

}  // namespace
