// Handlers that later work fills in; until then each refuses and changes
// nothing.
#include "ioctl/ioctl.h"

// These come with the table queries.
NTSTATUS IoctlGetAdapterTable(PVOID OutputBuffer, PULONG Length) {
  UNREFERENCED_PARAMETER(OutputBuffer);
  UNREFERENCED_PARAMETER(Length);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS IoctlGetFilterTable(PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, PULONG Length) {
  UNREFERENCED_PARAMETER(InputBuffer);
  UNREFERENCED_PARAMETER(InputLength);
  UNREFERENCED_PARAMETER(OutputBuffer);
  UNREFERENCED_PARAMETER(Length);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS IoctlGetFilterEntries(PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, PULONG Length,
                               BOOLEAN Extended) {
  UNREFERENCED_PARAMETER(InputBuffer);
  UNREFERENCED_PARAMETER(InputLength);
  UNREFERENCED_PARAMETER(OutputBuffer);
  UNREFERENCED_PARAMETER(Length);
  UNREFERENCED_PARAMETER(Extended);
  return STATUS_NOT_IMPLEMENTED;
}

// This comes with the filter table.
NTSTATUS IoctlSetFilterTable(PVOID InputBuffer, ULONG InputLength) {
  UNREFERENCED_PARAMETER(InputBuffer);
  UNREFERENCED_PARAMETER(InputLength);
  return STATUS_NOT_IMPLEMENTED;
}

// These come with the settings requests.
NTSTATUS IoctlGetDriverVersion(PVOID OutputBuffer, PULONG Length) {
  UNREFERENCED_PARAMETER(OutputBuffer);
  UNREFERENCED_PARAMETER(Length);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS IoctlSetDriverKey(PVOID InputBuffer, ULONG InputLength) {
  UNREFERENCED_PARAMETER(InputBuffer);
  UNREFERENCED_PARAMETER(InputLength);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS IoctlRemoveDriverKey() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS IoctlEnTcpOpts(PVOID InputBuffer, ULONG InputLength) {
  UNREFERENCED_PARAMETER(InputBuffer);
  UNREFERENCED_PARAMETER(InputLength);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS IoctlSetVipSpecial(PVOID InputBuffer, ULONG InputLength) {
  UNREFERENCED_PARAMETER(InputBuffer);
  UNREFERENCED_PARAMETER(InputLength);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS IoctlSetMACCompareFlag(PVOID InputBuffer, ULONG InputLength) {
  UNREFERENCED_PARAMETER(InputBuffer);
  UNREFERENCED_PARAMETER(InputLength);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS IoctlSetIgnoreHeartBeats(PVOID InputBuffer, ULONG InputLength) {
  UNREFERENCED_PARAMETER(InputBuffer);
  UNREFERENCED_PARAMETER(InputLength);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS IoctlSetIPv6DnsDrop(PVOID InputBuffer, ULONG InputLength) {
  UNREFERENCED_PARAMETER(InputBuffer);
  UNREFERENCED_PARAMETER(InputLength);
  return STATUS_NOT_IMPLEMENTED;
}
