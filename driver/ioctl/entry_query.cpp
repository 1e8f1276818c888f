// Handlers that later work fills in; until then each refuses and changes
// nothing.
#include "ioctl/ioctl.h"

// This comes with the connection table.
NTSTATUS IoctlGetFilterEntries(PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, PULONG Length,
                               BOOLEAN Extended) {
  UNREFERENCED_PARAMETER(InputBuffer);
  UNREFERENCED_PARAMETER(InputLength);
  UNREFERENCED_PARAMETER(OutputBuffer);
  UNREFERENCED_PARAMETER(Length);
  UNREFERENCED_PARAMETER(Extended);
  return STATUS_NOT_IMPLEMENTED;
}
