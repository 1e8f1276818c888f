// The dispatcher: counts handles, checks each device-control code and its
// transfer method, maps the output buffer, runs the handler and completes
// the request. It takes no lock; requests may come from several threads.
#include "ioctl/ioctl.h"

#include "ioctl/request_table.h"
#include "base/debug.h"

namespace {

NTSTATUS DeviceControl(PIRP Irp, PIO_STACK_LOCATION Stack, PULONG Length) {
  const ULONG inputLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG code = Stack->Parameters.DeviceIoControl.IoControlCode;
  PVOID systemBuffer = Irp->AssociatedIrp.SystemBuffer;
  const ULONG method = METHOD_FROM_CTL_CODE(code);
  const ULONG function = VYRAIM_FUNCTION_FROM_CODE(code);

  if (method != METHOD_IN_DIRECT && method != METHOD_OUT_DIRECT) {
    DbgPrint("Invalid ioMethod - %x\n", method);
    return STATUS_INVALID_PARAMETER;
  }
  if (DEVICE_TYPE_FROM_CTL_CODE(code) != VYRAIM_DEVICE_TYPE || function < VYRAIM_FIRST_FUNCTION ||
      function > VYRAIM_LAST_FUNCTION) {
    DbgPrint("Unknown IRP_MJ_DEVICE_CONTROL code - %x\n", code);
    return STATUS_INVALID_PARAMETER;
  }

  // Mapped before the table is consulted, so a known function sent with
  // the wrong method still has its buffer mapped first.
  PVOID outputBuffer = NULL;
  if (method == METHOD_OUT_DIRECT) {
    // An empty output comes without an MDL: nothing to map, nothing to answer into.
    if (Irp->MdlAddress == NULL) {
      DbgPrint("No output buffer for IRP_MJ_DEVICE_CONTROL code - %x\n", code);
      return STATUS_INVALID_PARAMETER;
    }
    outputBuffer = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, HighPagePriority);
    if (outputBuffer == NULL) {
      DbgPrint("MmGetSystemAddr failed for IRP %p, MDL %p\n", static_cast<PVOID>(Irp),
               static_cast<PVOID>(Irp->MdlAddress));
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }

  const IOCTL_REQUEST* request = NULL;
  switch (IoctlFindRequest(function, method, &request)) {
    case IoctlMatch::UnknownFunction:
      DbgPrint("Unknown IRP_MJ_DEVICE_CONTROL code - %x\n", code);
      return STATUS_INVALID_PARAMETER;
    case IoctlMatch::OtherMethod:
      DbgPrint("Invalid ioMethod - %x\n", method);
      return STATUS_INVALID_PARAMETER;
    case IoctlMatch::Found:
      break;
  }
  const IOCTL_REQUEST_ARGS args = {systemBuffer, inputLength, outputBuffer, Length};
  return request->Handler(args);
}

}  // namespace

NTSTATUS IoctlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  DBGPRINT(DBG_IOCTL, "==>IoctlDispatch\n");
  DBGPRINT(DBG_IOCTL, "==>IoctlDispatch: MajorFunction: 0x%04x\n", stack->MajorFunction);
  // Becomes IoStatus.Information: the output length for device control,
  // unless an OUT_DIRECT handler sets what it wrote or needs.
  ULONG length = 0;
  NTSTATUS status = STATUS_SUCCESS;
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
      const LONG count = InterlockedExchangeAdd(&MacBlock.OpenHandleCount, 1) + 1;
      DBGPRINT(DBG_IOCTL, "**&** Open Handle Count increased to %d\n", count);
      break;
    }
    case IRP_MJ_CLOSE: {
      const LONG count = InterlockedExchangeAdd(&MacBlock.OpenHandleCount, -1) - 1;
      DBGPRINT(DBG_IOCTL, "**&** Open Handle Count decreased to %d\n", count);
      break;
    }
    case IRP_MJ_DEVICE_CONTROL:
      length = stack->Parameters.DeviceIoControl.OutputBufferLength;
      status = DeviceControl(Irp, stack, &length);
      break;
    default:
      break;
  }
  Irp->IoStatus.Information = length;
  Irp->IoStatus.Status = status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  DBGPRINT(DBG_IOCTL, "<== IoctlDispatch\n");
  return status;
}
