// IRQL: per thread, mirrored by cr8, and only raised up / lowered down.
#include <thread>

#include "kernel_test.h"

namespace {

using KernelIrql = KernelTest;
using KernelIrqlDeathTest = KernelTest;

TEST_F(KernelIrql, RaiseLowerAndCr8AreOneValue) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // Starts at a level the thread is not at, so the check below proves that KeRaiseIrql stored the
  // previous one.
  KIRQL old = HIGH_LEVEL;
  KeRaiseIrql(APC_LEVEL, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(__readcr8(), static_cast<ULONG64>(APC_LEVEL));
  // This call returns the previous level instead of storing it through a pointer.
  EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  __writecr8(HIGH_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);
  // Lowering may skip levels, here from HIGH_LEVEL straight to APC_LEVEL.
  KeLowerIrql(APC_LEVEL);
  EXPECT_EQ(__readcr8(), static_cast<ULONG64>(APC_LEVEL));
  KeLowerIrql(PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(KernelIrql, EachThreadHasItsOwnLevelAndIdentity) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const PKTHREAD self = KeGetCurrentThread();
  EXPECT_EQ(KeGetCurrentThread(), self);
  KIRQL otherIrql = HIGH_LEVEL;
  PKTHREAD other = nullptr;
  // The new thread starts at PASSIVE_LEVEL although its creator is at DISPATCH_LEVEL. Joining at
  // once makes the captured locals ready to read.
  std::thread([&] {
    otherIrql = KeGetCurrentIrql();
    other = PsGetCurrentThread();
  }).join();
  EXPECT_EQ(otherIrql, PASSIVE_LEVEL);
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, self);
  KeLowerIrql(old);
}

TEST_F(KernelIrqlDeathTest, WrongDirectionIsABugCheck) {
  EXPECT_DEATH(
      {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeRaiseIrql(APC_LEVEL, &old);
      },
      "BUGCHECK: KeRaiseIrql");
  // The thread is at PASSIVE_LEVEL, so going to APC_LEVEL would be a raise.
  EXPECT_DEATH(KeLowerIrql(APC_LEVEL), "BUGCHECK: KeLowerIrql");
}

}  // namespace
