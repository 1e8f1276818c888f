// After load the driver object's create, close and device-control routines
// forward: the control device's requests go to the routines of its
// extension's table, anything else to what the driver object had before.
#include "plugin/core.h"

namespace {

enum ForwardKind { ForwardCreate, ForwardClose, ForwardDeviceControl, ForwardKinds };

PDRIVER_DISPATCH SavedDispatch[ForwardKinds];

NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

NTSTATUS DispatchForward(ForwardKind Kind, PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
  if (DeviceObject == ControlDevice && ControlDevice != NULL) {
    auto* extension = static_cast<CONTROL_EXTENSION*>(DeviceObject->DeviceExtension);
    if (major < PLUGIN_DISPATCH_ENTRIES && extension->DispatchTable[major] != NULL) {
      return extension->DispatchTable[major](DeviceObject, Irp);
    }
    if ((major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE) &&
        extension->DispatchTable[IRP_MJ_DEVICE_CONTROL] != NULL) {
      return CompleteWith(Irp, STATUS_SUCCESS);
    }
  }
  if (SavedDispatch[Kind] != NULL) return SavedDispatch[Kind](DeviceObject, Irp);
  return CompleteWith(Irp, major == IRP_MJ_DEVICE_CONTROL ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS);
}

}  // namespace

VOID SaveDriverDispatch(PDRIVER_OBJECT DriverObject) {
  SavedDispatch[ForwardCreate] = DriverObject->MajorFunction[IRP_MJ_CREATE];
  SavedDispatch[ForwardClose] = DriverObject->MajorFunction[IRP_MJ_CLOSE];
  SavedDispatch[ForwardDeviceControl] = DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL];
}

NTSTATUS DispatchForwardCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return DispatchForward(ForwardCreate, DeviceObject, Irp);
}
NTSTATUS DispatchForwardClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return DispatchForward(ForwardClose, DeviceObject, Irp);
}
NTSTATUS DispatchForwardDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  return DispatchForward(ForwardDeviceControl, DeviceObject, Irp);
}
