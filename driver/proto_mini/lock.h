// RECURSIVE_SPIN_LOCK: a spin lock that the thread holding it may take
// again. All locking of the plug-in uses it, through the traced forms below.
#pragma once

#include "kernel/ntos.h"
#include "plugin/mac_block.h"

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

// Acquire and release with the lock trace of debug bit 0x1000, naming the
// lock's role ("Read lock", "Write lock", "Spinlock") and the call site.
#define LOCK_ACQUIRE(Lock, Name)                                                             \
  do {                                                                                       \
    RecursiveLockAcquire(Lock);                                                              \
    DBGPRINT(DBG_LOCKS, Name ": %p acquired in %s (%d)\n", static_cast<PVOID>(Lock),       \
             __FILE_NAME__, __LINE__);                                                       \
  } while (0)
#define LOCK_RELEASE(Lock, Name)                                                             \
  do {                                                                                       \
    DBGPRINT(DBG_LOCKS, Name ": %p released in %s (%d)\n", static_cast<PVOID>(Lock),       \
             __FILE_NAME__, __LINE__);                                                       \
    RecursiveLockRelease(Lock);                                                              \
  } while (0)
