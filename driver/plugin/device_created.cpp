// Once registered: catalogue the host's bindings, attach to its filter and
// take over the control device's requests.
#include "ioctl/ioctl.h"
#include "plugin/core.h"
#include "base/host.h"
#include "base/debug.h"
#include "proto_mini/adapter.h"
#include "proto_mini/lock.h"

#define MAX_BINDINGS 64

QZ_STATUS PluginDeviceCreated(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Device,
                              CONTROL_EXTENSION* Extension) {
  UNREFERENCED_PARAMETER(Device);
  UNREFERENCED_PARAMETER(Extension);
  DBGPRINT(DBG_LOAD, "PluginDeviceCreated()\n");
  RecursiveLockInit(&GlobalLock);
  RtlFillMemory(MacBlock.MacCompareAddr, sizeof(MacBlock.MacCompareAddr), 0xFF);

  QZ_STATUS status = AddBindings();
  if (QZ_ERROR(status)) {
    DbgPrint("AddBindings() failed! w/ rc=%x\n", status);
    return status;
  }
  status = AddPluginToFilter();
  if (!QZ_ERROR(status)) {
    DriverObject->MajorFunction[IRP_MJ_CREATE] = IoctlDispatch;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = IoctlDispatch;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = IoctlDispatch;
    return QZ_STATUS_SUCCESS;
  }
  DbgPrint("AddPluginToFilter() failed! w/ rc=%x\n", status);
  DeleteAdapters();
  return status;
}

QZ_STATUS AddPluginToFilter() {
  QZ_FILTER_HANDLE handles[1] = {NULL};
  ULONG count = 1;
  QZ_STATUS status = ListFilter(handles, &count);
  if (status == QZ_STATUS_SUCCESS || status == QZ_STATUS_PARTIAL) {
    FilterHandle = handles[0];
    status = QzZelAttachFilter(&FilterHandle, handles[0]);
    if (QZ_ERROR(status)) DbgPrint("QzZelAttachFilter() failed w/ rc=%x\n", status);
  }
  return status;
}

QZ_STATUS AddBindings() {
  QZ_BINDING bindings[MAX_BINDINGS] = {};
  ULONG count = MAX_BINDINGS;
  QZ_STATUS status = QzZelListBinding(bindings, &count);
  if (status == QZ_STATUS_PARTIAL) {
    DBGPRINT(DBG_WARN, "Warning: not cataloging all adapters\n");
  } else if (QZ_ERROR(status)) {
    DbgPrint("QzZelListBinding() failed w/ rc=%x\n", status);
    return status;
  }
  // The array holds no more than its room, whatever count comes back.
  if (count > MAX_BINDINGS) count = MAX_BINDINGS;
  for (ULONG i = 0; i < count; i++) ProcessAdapterBound(bindings[i]);
  return QZ_STATUS_SUCCESS;
}

VOID DeleteAdapters() {
  while (ProcessAdapterUnbound(NULL) == QZ_STATUS_SUCCESS) {
    DBGPRINT(DBG_LOAD, "DeleteAdapters Looping...\n");
  }
  DBGPRINT(DBG_LOAD, "DeleteAdapters\n");
}
