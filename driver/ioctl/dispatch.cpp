// The dispatcher's frame: handle counting for create and close; the
// request table with its handlers comes with the control requests.
#include "ioctl/ioctl.h"

#include "plugin/mac_block.h"

NTSTATUS IoctlDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  DBGPRINT(DBG_IOCTL, "==>IoctlDispatch\n");
  DBGPRINT(DBG_IOCTL, "==>IoctlDispatch: MajorFunction: 0x%04x\n", stack->MajorFunction);
  ULONG length = 0;
  NTSTATUS status = STATUS_SUCCESS;
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
      LONG count = InterlockedIncrement(&MacBlock.OpenHandleCount);
      DBGPRINT(DBG_IOCTL, "**&** Open Handle Count increased to %d\n", count);
      break;
    }
    case IRP_MJ_CLOSE: {
      LONG count = InterlockedDecrement(&MacBlock.OpenHandleCount);
      DBGPRINT(DBG_IOCTL, "**&** Open Handle Count decreased to %d\n", count);
      break;
    }
    case IRP_MJ_DEVICE_CONTROL:
      status = STATUS_NOT_IMPLEMENTED;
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
