// RECURSIVE_SPIN_LOCK: a spin lock that the thread holding it may take
// again. All locking of the plug-in uses it.
#pragma once

#include "kernel/ntos.h"

struct RECURSIVE_SPIN_LOCK {
  LONG RecursionCount;
  ULONG SavedTpr;         // task priority before the first acquisition
  ULONG_PTR OwnerThread;  // (ULONG_PTR)-1 when free
  KSPIN_LOCK SpinLock;
  KIRQL SavedIrql;
};

#define LOCK_NO_OWNER (static_cast<ULONG_PTR>(-1))

VOID RecursiveLockInit(RECURSIVE_SPIN_LOCK* Lock);
VOID RecursiveLockAcquire(RECURSIVE_SPIN_LOCK* Lock);
VOID RecursiveLockRelease(RECURSIVE_SPIN_LOCK* Lock);

// The driver-wide lock; taken after an adapter's Lock, never before it.
extern RECURSIVE_SPIN_LOCK GlobalLock;
