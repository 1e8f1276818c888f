// Registration with the host through "\Device\ZEL": the host answers the
// internal request by writing its host block into PLUGIN.
#include <cstring>

#include "plugin/core.h"
#include "base/host.h"

namespace {

BOOLEAN HostBlockValid(PLUGIN* Block) {
  PUCHAR host = static_cast<PUCHAR>(Block->HostBlock);
  return host != NULL && std::memcmp(host + QZ_HOST_BLOCK_TAG_OFFSET, "WDGE", 4) == 0;
}

}  // namespace

QZ_STATUS RegisterPlugin(PLUGIN* Block) {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return QZ_STATUS_HOST_NOT_FOUND;

  UNICODE_STRING hostName;
  RtlInitUnicodeString(&hostName, QZ_HOST_DEVICE_NAME);
  PDEVICE_OBJECT hostDevice = NULL;
  NTSTATUS status = IoGetDeviceObjectPointer(&hostName, FILE_READ_ATTRIBUTES, &HostFileObject, &hostDevice);
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return QZ_STATUS_HOST_NOT_FOUND;
  if (!NT_SUCCESS(status)) return static_cast<QZ_STATUS>(status);

  Block->HostFileRef = &HostFileObject;
  KeInitializeEvent(&RegisterEvent, NotificationEvent, FALSE);

  UCHAR input[QZ_PLUGIN_SIZE] = {};
  std::memcpy(input, &Block, sizeof(Block));
  IO_STATUS_BLOCK ioStatus;
  PIRP irp = IoBuildDeviceIoControlRequest(QZ_IOCTL_REGISTER, hostDevice, input, sizeof(input), NULL, 0,
                                           TRUE, &RegisterEvent, &ioStatus);
  if (irp == NULL) return static_cast<QZ_STATUS>(STATUS_INSUFFICIENT_RESOURCES);
  irp->UserBuffer = Block;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  stack->MinorFunction = 0;
  stack->DeviceObject = hostDevice;
  IoSetCompletionRoutine(irp, RegisterComplete, Block, TRUE, TRUE, TRUE);

  status = IoCallDriver(hostDevice, irp);
  if (QZ_ERROR(status)) return static_cast<QZ_STATUS>(status);
  KeWaitForSingleObject(&RegisterEvent, Executive, KernelMode, FALSE, NULL);
  KeResetEvent(&RegisterEvent);
  return ReadHostLayout(Block);
}

NTSTATUS RegisterComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
  UNREFERENCED_PARAMETER(DeviceObject);
  UNREFERENCED_PARAMETER(Irp);
  if (!HostBlockValid(static_cast<PLUGIN*>(Context))) return STATUS_UNSUCCESSFUL;
  KeSetEvent(&RegisterEvent, IO_NO_INCREMENT, FALSE);
  return STATUS_SUCCESS;
}

ULONG ReadHostLayout(PLUGIN* Block) {
  // A block without its tag is no host block: its layout would be garbage.
  if (!HostBlockValid(Block)) return static_cast<ULONG>(STATUS_UNSUCCESSFUL);
  PUCHAR host = static_cast<PUCHAR>(Block->HostBlock);
  const ULONG* layout = *reinterpret_cast<ULONG* const*>(host + QZ_HOST_BLOCK_LAYOUT_OFFSET);
  if (layout == NULL) return static_cast<ULONG>(STATUS_UNSUCCESSFUL);
  std::memcpy(HostLayout, layout, sizeof(HostLayout));
  return 0;
}
