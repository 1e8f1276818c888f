// The plug-in core: load, registration with the host, the host's status and
// error hooks, forwarding of device requests, and unload.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"
#include "base/plugin_block.h"

extern PFILE_OBJECT HostFileObject;
extern KEVENT RegisterEvent;
extern PDEVICE_OBJECT ControlDevice;
extern UNICODE_STRING DeviceName;      // "\Device\Vyraim"
extern UNICODE_STRING LinkName;        // "\DosDevices\Vyraim"

NTSTATUS PluginLoad(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
QZ_STATUS RegisterPlugin(PLUGIN* Block);
NTSTATUS RegisterComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
ULONG ReadHostLayout(PLUGIN* Block);
QZ_STATUS PluginDeviceCreated(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT Device,
                              CONTROL_EXTENSION* Extension);
QZ_STATUS AddBindings();
QZ_STATUS AddPluginToFilter();
VOID DeleteAdapters();
QZ_STATUS VyraStatus(QZ_BINDING Binding, ULONG Code);
VOID VyraError(QZ_STATUS Status, PCSTR Text);
QZ_STATUS PluginUnload();
VOID DriverUnload(PDRIVER_OBJECT DriverObject);

// The create, close and device-control routines of the driver object after
// load, and what they forward to.
NTSTATUS DispatchForwardCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchForwardClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchForwardDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID SaveDriverDispatch(PDRIVER_OBJECT DriverObject);

VOID PluginCoreResetImage();
