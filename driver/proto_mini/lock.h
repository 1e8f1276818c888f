// RECURSIVE_SPIN_LOCK: a spin lock that the thread holding it may take
// again. All locking of the plug-in uses it, through the traced forms below.
#pragma once

#include "base/contract.h"
#include "base/debug.h"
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
_Acquires_lock_(Lock) _IRQL_requires_max_(DISPATCH_LEVEL)
VOID RecursiveLockAcquire(RECURSIVE_SPIN_LOCK* Lock);
_Requires_lock_held_(Lock)
VOID RecursiveLockRelease(RECURSIVE_SPIN_LOCK* Lock);
// TRUE when the calling thread holds Lock.
BOOLEAN RecursiveLockHeld(RECURSIVE_SPIN_LOCK* Lock);

// The contract of a function that runs under a lock, checked in test builds:
// a caller without the lock stops the machine there, not at the corruption.
#ifndef NDEBUG
#define LOCK_NOT_HELD_BUGCHECK 0x56590001
#define ASSERT_LOCK_HELD(Lock)                                                                  \
  do {                                                                                          \
    if (!RecursiveLockHeld(Lock)) {                                                             \
      DbgPrint("lock %p not held (%s, %d) \n", static_cast<PVOID>(Lock), __FILE_NAME__, __LINE__); \
      KeBugCheckEx(LOCK_NOT_HELD_BUGCHECK, reinterpret_cast<ULONG_PTR>(Lock), __LINE__, 0, 0);   \
    }                                                                                           \
  } while (0)
#else
#define ASSERT_LOCK_HELD(Lock) ((void)(Lock))
#endif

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
