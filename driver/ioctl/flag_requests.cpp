// Requests 0x805, 0x808 and 0x809. No lock: each flag is a single aligned
// word that the packet path reads without one.
#include "ioctl/flag_requests.h"

#include "ioctl/ioctl.h"
#include "plugin/mac_block.h"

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

NTSTATUS IoctlDebugFlagsRequest(PVOID InputBuffer, ULONG InputLength) {
  ULONG value = 0;
  if (!ReadValue(InputBuffer, InputLength, &value)) return STATUS_BUFFER_TOO_SMALL;
  DbgPrint("Old flag = %d\n", DebugFlags());
  IoctlSetDebugFlags(value);
  DbgPrint("New flag = %d\n", value);
  return STATUS_SUCCESS;
}

NTSTATUS IoctlArpFilterFlagRequest(PVOID InputBuffer, ULONG InputLength) {
  ULONG value = 0;
  if (!ReadValue(InputBuffer, InputLength, &value)) return STATUS_BUFFER_TOO_SMALL;
  DbgPrint("Old ARP filter flag = %d\n", ArpFilterFlag());
  IoctlSetArpFilterFlag(value);
  DbgPrint("New ARP filter flag = %d\n", value);
  return STATUS_SUCCESS;
}
