// Requests 0x805, 0x808 and 0x809. No lock: each flag is a single aligned
// word that the packet path reads without one.
#include "ioctl/flag_requests.h"

#include "ioctl/ioctl.h"
#include "base/debug.h"

namespace {

// The value is read only when the input holds all four of its bytes.
BOOLEAN ReadValue(PVOID InputBuffer, ULONG InputLength, PULONG Value) {
  if (InputBuffer == NULL || InputLength < sizeof(ULONG)) {
    DBGPRINT(DBG_IOCTL, "Input buffer too small: %d\n", InputLength);
    return FALSE;
  }
  RtlCopyMemory(Value, InputBuffer, sizeof(ULONG));
  return TRUE;
}

}  // namespace

VOID IoctlSetDebugFlags(ULONG Value) { SetDebugFlags(Value); }

VOID IoctlSetArpFilterFlag(ULONG Value) { SetArpFilterFlag(Value); }

NTSTATUS IoctlRemoveDriverKeyRequest() {
  DbgPrint("Old ARP filter flag = %d\n", ArpFilterFlag());
  IoctlSetArpFilterFlag(1);
  DbgPrint("New ARP filter flag = %d\n", 1);
  return IoctlRemoveDriverKey();
}

namespace {

// Requests 0x808 and 0x809: the old and the new value, whatever the debug
// flags (the new one may silence every other line).
NTSTATUS FlagRequest(PCSTR Label, ULONG (*Read)(), VOID (*Write)(ULONG), PVOID InputBuffer, ULONG InputLength) {
  ULONG value = 0;
  if (!ReadValue(InputBuffer, InputLength, &value)) return STATUS_BUFFER_TOO_SMALL;
  DbgPrint("Old %s = %d\n", Label, Read());
  Write(value);
  DbgPrint("New %s = %d\n", Label, value);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IoctlDebugFlagsRequest(PVOID InputBuffer, ULONG InputLength) {
  return FlagRequest("flag", DebugFlags, IoctlSetDebugFlags, InputBuffer, InputLength);
}

NTSTATUS IoctlArpFilterFlagRequest(PVOID InputBuffer, ULONG InputLength) {
  return FlagRequest("ARP filter flag", ArpFilterFlag, IoctlSetArpFilterFlag, InputBuffer, InputLength);
}
