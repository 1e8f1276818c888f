// The control device's requests: the dispatcher and the handlers it calls.
#pragma once

#include "base/contract.h"
#include "kernel/ntos.h"
#include "vyraim/control.h"


// Create, close and device control on the control device. Completes every
// request itself and returns the status it completed it with.
NTSTATUS IoctlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Handlers with an output buffer. Length holds the output length on entry
// and the number of bytes written or needed on return.
NTSTATUS IoctlGetAdapterTable(PVOID OutputBuffer, PULONG Length);
NTSTATUS IoctlGetDriverVersion(PVOID OutputBuffer, PULONG Length);
NTSTATUS IoctlGetFilterTable(PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, PULONG Length);
// Extended: 40-byte records (function 0x80D) instead of 28-byte ones (0x803).
// Takes the adapter's Lock, and GlobalLock only under it.
_Requires_lock_not_held_(GlobalLock)
NTSTATUS IoctlGetFilterEntries(PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, PULONG Length,
                               BOOLEAN Extended);

// Handlers with an input only: the request's system buffer and its length.
NTSTATUS IoctlSetFilterTable(PVOID InputBuffer, ULONG InputLength);
NTSTATUS IoctlSetDriverKey(PVOID InputBuffer, ULONG InputLength);
NTSTATUS IoctlEnTcpOpts(PVOID InputBuffer, ULONG InputLength);
NTSTATUS IoctlSetVipSpecial(PVOID InputBuffer, ULONG InputLength);
NTSTATUS IoctlSetMACCompareFlag(PVOID InputBuffer, ULONG InputLength);
NTSTATUS IoctlSetIgnoreHeartBeats(PVOID InputBuffer, ULONG InputLength);
NTSTATUS IoctlSetIPv6DnsDrop(PVOID InputBuffer, ULONG InputLength);
NTSTATUS IoctlRemoveDriverKey();

// The two flag words that the control device replaces whole.
VOID IoctlSetDebugFlags(ULONG Value);
VOID IoctlSetArpFilterFlag(ULONG Value);
