// Requests 0x805, 0x808 and 0x809: the debug flags and ARP filtering. Each
// prints the flag's old and new value whatever the debug flags hold.
#pragma once

#include "kernel/ntos.h"

// 0x805: ARP filtering back on, then the driver key removed; the status is
// the removal's.
NTSTATUS IoctlRemoveDriverKeyRequest();
// 0x808 and 0x809: the first 32-bit value of the input replaces the flag.
NTSTATUS IoctlDebugFlagsRequest(PVOID InputBuffer, ULONG InputLength);
NTSTATUS IoctlArpFilterFlagRequest(PVOID InputBuffer, ULONG InputLength);
