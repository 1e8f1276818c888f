// The NDIS services of the emulated kernel: status values, memory for a
// driver's own blocks, one-shot timers and events.
#pragma once

#include "kernel/ntos.h"

typedef LONG NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;
typedef PHYSICAL_ADDRESS NDIS_PHYSICAL_ADDRESS;

#define NDIS_STATUS_SUCCESS ((NDIS_STATUS)STATUS_SUCCESS)
#define NDIS_STATUS_FAILURE ((NDIS_STATUS)STATUS_UNSUCCESSFUL)
#define NDIS_STATUS_RESOURCES ((NDIS_STATUS)STATUS_INSUFFICIENT_RESOURCES)

// Link events, as the host forwards them to the status hook.
#define NDIS_STATUS_WAN_LINE_UP ((NDIS_STATUS)0x40010008)
#define NDIS_STATUS_WAN_LINE_DOWN ((NDIS_STATUS)0x40010009)
#define NDIS_STATUS_MEDIA_CONNECT ((NDIS_STATUS)0x4001000B)
#define NDIS_STATUS_MEDIA_DISCONNECT ((NDIS_STATUS)0x4001000C)

#define OID_802_3_CURRENT_ADDRESS 0x01010102

// ---------------------------------------------------------------------------
// Memory: counted in the allocation ledger. The length given to
// NdisFreeMemory must be the length allocated.
// ---------------------------------------------------------------------------
NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                               NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress);
VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);
#define NdisZeroMemory(d, n) RtlZeroMemory((d), (n))
#define NdisMoveMemory(d, s, n) RtlCopyMemory((d), (s), (n))

// ---------------------------------------------------------------------------
// One-shot timers. The routine runs at DISPATCH_LEVEL once the due time is
// reached: on the thread that advances the virtual clock, or on the clock's
// own thread when the clock runs on real time.
// ---------------------------------------------------------------------------
typedef VOID (*PNDIS_TIMER_FUNCTION)(PVOID SystemSpecific1, PVOID FunctionContext,
                                     PVOID SystemSpecific2, PVOID SystemSpecific3);

struct NDIS_TIMER {
  PNDIS_TIMER_FUNCTION Function;
  PVOID Context;
  LONGLONG DueTime;   // system time; valid while Armed
  ULONGLONG Sequence; // orders timers with the same due time
  LONG Armed;
};
typedef NDIS_TIMER* PNDIS_TIMER;

VOID NdisInitializeTimer(PNDIS_TIMER Timer, PNDIS_TIMER_FUNCTION TimerFunction,
                         PVOID FunctionContext);
// Arms (or re-arms) the timer MillisecondsToDelay from now.
VOID NdisSetTimer(PNDIS_TIMER Timer, UINT MillisecondsToDelay);
// TimerCancelled is TRUE when the timer was armed and will not run.
VOID NdisCancelTimer(PNDIS_TIMER Timer, PBOOLEAN TimerCancelled);

// ---------------------------------------------------------------------------
// Events: notification events, not signalled at initialisation.
// ---------------------------------------------------------------------------
struct NDIS_EVENT {
  KEVENT Event;
};
typedef NDIS_EVENT* PNDIS_EVENT;

VOID NdisInitializeEvent(PNDIS_EVENT Event);
VOID NdisSetEvent(PNDIS_EVENT Event);
VOID NdisResetEvent(PNDIS_EVENT Event);
// MsToWait 0 waits forever. TRUE when the event was signalled.
BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait);
