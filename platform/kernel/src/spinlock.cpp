// Spin locks: the lock word holds the owner's thread address, taken by
// compare-exchange so that the exclusion is real between host threads.
#include <atomic>
#include <thread>

#include "internal.h"

namespace {

ULONG_PTR Self() { return reinterpret_cast<ULONG_PTR>(KeGetCurrentThread()); }

void Acquire(PKSPIN_LOCK lock) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  const ULONG_PTR self = Self();
  // A relaxed load is enough: only this thread stores its own address, so it can't mistake another
  // holder for itself. Without the test the loop below would spin forever.
  if (word.load(std::memory_order_relaxed) == self) {
    km::BugCheck("spin lock acquired again by the thread that holds it");
  }
  for (;;) {
    // Set anew on each turn, because a failed exchange writes the word it saw into expected. Kept,
    // that value would let the next try replace another owner's address. The weak form may also
    // fail on a free lock, which the loop absorbs.
    ULONG_PTR expected = 0;
    if (word.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    std::this_thread::yield();
  }
}

void Release(PKSPIN_LOCK lock) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  if (word.load(std::memory_order_relaxed) != Self()) {
    km::BugCheck("spin lock released by a thread that does not hold it");
  }
  // Pairs with the acquire order in Acquire, so the next holder sees what was written under the
  // lock.
  word.store(0, std::memory_order_release);
}

void RequireDispatch(const char* who) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    km::detail::BugCheckF("%s called at IRQL %u, below DISPATCH_LEVEL", who, KeGetCurrentIrql());
  }
}

}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  std::atomic_ref<ULONG_PTR>(*SpinLock).store(0, std::memory_order_release);
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
  KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
  Acquire(SpinLock);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  // The lock is let go before the IRQL drops, the reverse of KeAcquireSpinLock, so it is not held
  // below DISPATCH_LEVEL.
  Release(SpinLock);
  KeLowerIrql(NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  RequireDispatch("KeAcquireSpinLockAtDpcLevel");
  Acquire(SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  RequireDispatch("KeReleaseSpinLockFromDpcLevel");
  Release(SpinLock);
}
