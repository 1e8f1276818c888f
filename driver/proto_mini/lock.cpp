#include "proto_mini/lock.h"

RECURSIVE_SPIN_LOCK GlobalLock;

namespace {

// Other processors read the owner while the holder writes it; only the
// holder can ever find its own thread there.
ULONG_PTR LockOwner(RECURSIVE_SPIN_LOCK* Lock) {
  return __atomic_load_n(&Lock->OwnerThread, __ATOMIC_RELAXED);
}
VOID SetLockOwner(RECURSIVE_SPIN_LOCK* Lock, ULONG_PTR Owner) {
  __atomic_store_n(&Lock->OwnerThread, Owner, __ATOMIC_RELAXED);
}

}  // namespace

VOID RecursiveLockInit(RECURSIVE_SPIN_LOCK* Lock) {
  Lock->RecursionCount = 0;
  Lock->SavedTpr = 0;
  SetLockOwner(Lock, LOCK_NO_OWNER);
  KeInitializeSpinLock(&Lock->SpinLock);
  Lock->SavedIrql = PASSIVE_LEVEL;
}

VOID RecursiveLockAcquire(RECURSIVE_SPIN_LOCK* Lock) {
  ULONG tpr = static_cast<ULONG>(__readcr8());
  if (tpr < DISPATCH_LEVEL) __writecr8(DISPATCH_LEVEL);
  ULONG_PTR self = reinterpret_cast<ULONG_PTR>(KeGetCurrentThread());
  if (LockOwner(Lock) == self) {
    Lock->RecursionCount++;
    __writecr8(tpr);
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&Lock->SpinLock, &irql);
  SetLockOwner(Lock, self);
  Lock->RecursionCount = 1;
  Lock->SavedIrql = irql;
  Lock->SavedTpr = tpr;
}

BOOLEAN RecursiveLockHeld(RECURSIVE_SPIN_LOCK* Lock) {
  return LockOwner(Lock) == reinterpret_cast<ULONG_PTR>(KeGetCurrentThread());
}

VOID RecursiveLockRelease(RECURSIVE_SPIN_LOCK* Lock) {
  if (--Lock->RecursionCount != 0) return;
  ULONG tpr = Lock->SavedTpr;
  SetLockOwner(Lock, LOCK_NO_OWNER);
  KeReleaseSpinLock(&Lock->SpinLock, Lock->SavedIrql);
  __writecr8(tpr);
}
