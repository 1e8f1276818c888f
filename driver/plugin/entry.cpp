// The driver entry and unload. The entry reads the settings, creates the
// control device and its link, registers with the host, catalogues the
// adapters and routes the device's requests; a failed entry and the unload
// give back what was acquired through one release. The unload runs in two
// stages: detach and drain, then disable, unregister and release, with the
// pauses the host needs between them.
#include <cstring>

#include "base/checksum.h"
#include "base/debug.h"
#include "base/host.h"
#include "base/tagged_alloc.h"
#include "connection/entry_table.h"
#include "entry/hooks.h"
#include "filter/proxy_status.h"
#include "filter/verdict_index.h"
#include "kernel/ndis.h"
#include "plugin/core.h"
#include "plugin/settings.h"
#include "proto_mini/adapter.h"
#include "vyraim/control.h"
#include "vyraim/driver.h"

#define PLUGIN_NAME_BUFFER 256
#define CONTROL_EXTENSION_SIZE 536
#define CONTROL_DEVICE_SECURITY u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"
#define PAUSE_MS 3000
#define POLL_MS 1000

namespace {

VOID ReadOsVersion() {
  RTL_OSVERSIONINFOW version;
  RtlZeroMemory(&version, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  if (!NT_SUCCESS(RtlGetVersion(&version))) return;
  if (version.dwMajorVersion >= 6 && version.dwMinorVersion >= 2) OsAtLeast62 = 1;
}

// Gives back what the load acquired: all of it at the end of the unload,
// what it had so far when the load fails.
VOID ReleaseLoad(PLUGIN* Block, BOOLEAN LinkCreated) {
  if (LinkCreated) IoDeleteSymbolicLink(&LinkName);
  TaggedFree(LinkName.Buffer);
  LinkName = UNICODE_STRING{};
  TaggedFree(DeviceName.Buffer);
  DeviceName = UNICODE_STRING{};
  if (ControlDevice != NULL) IoDeleteDevice(ControlDevice);
  ControlDevice = NULL;
  if (HostFileObject != NULL) ObDereferenceObject(HostFileObject);
  HostFileObject = NULL;
  if (Block != NULL) {
    TaggedFree(Block->Characteristics);
    if (Block->Name != NULL) TaggedFree(Block->Name->Buffer);
    TaggedFree(Block->Name);
    TaggedFree(Block);
  }
  Plugin = NULL;
}

LONG volatile PauseFlag;
NDIS_TIMER PauseTimer;

VOID PauseTimerRoutine(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                       PVOID SystemSpecific3) {
  UNREFERENCED_PARAMETER(SystemSpecific1);
  UNREFERENCED_PARAMETER(SystemSpecific2);
  UNREFERENCED_PARAMETER(SystemSpecific3);
  InterlockedExchange(static_cast<LONG volatile*>(FunctionContext), 0);
}

// Polls an event nobody sets, so the only wait is the timed one.
VOID PollWait() {
  NDIS_EVENT never;
  NdisInitializeEvent(&never);
  NdisWaitEvent(&never, POLL_MS);
}

VOID Pause() {
  InterlockedExchange(&PauseFlag, 1);
  NdisInitializeTimer(&PauseTimer, PauseTimerRoutine, const_cast<LONG*>(&PauseFlag));
  NdisSetTimer(&PauseTimer, PAUSE_MS);
  while (InterlockedCompareExchange(&PauseFlag, 0, 0) != 0) PollWait();
}

// Leaves Counter at 1 once nothing it counts is in flight.
VOID Drain(LONG volatile* Counter) {
  while (InterlockedIncrement(Counter) != 1) {
    InterlockedDecrement(Counter);
    PollWait();
  }
}

QZ_STATUS RemovePluginFromFilter() {
  QZ_STATUS status = QZ_STATUS_SUCCESS;
  if (FilterHandle != NULL) {
    status = QzZelDetachFilter(FilterHandle);
    if (QZ_ERROR(status)) DbgPrint("QzZelDetachFilter() failed! w/ rc=%08x\n", status);
  }
  return status;
}

}  // namespace

NTSTATUS PluginLoad(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  CHAR deviceName8[PLUGIN_NAME_BUFFER];
  CHAR linkName8[PLUGIN_NAME_BUFFER];
  std::strcpy(deviceName8, VYRAIM_DEVICE_NAME);
  std::strcpy(linkName8, VYRAIM_DOS_DEVICE_NAME);

  PLUGIN* block = static_cast<PLUGIN*>(TaggedAlloc(sizeof(PLUGIN)));
  if (block == NULL) {
    ReleaseLoad(NULL, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  std::memcpy(block->Tag, "PLUG", 4);
  DBGPRINT(DBG_LOAD, "PluginLoad()\n");

  ReadSettings(RegistryPath);
  ReadOsVersion();

  block->Name = static_cast<PUNICODE_STRING>(TaggedAlloc(sizeof(UNICODE_STRING)));
  if (block->Name != NULL) AnsiToUnicode(VYRAIM_DEVICE_SHORT_NAME, block->Name);
  AnsiToUnicode(deviceName8, &DeviceName);
  block->Characteristics = TaggedAlloc(sizeof(PLUGIN_CHARACTERISTICS));
  if (block->Name == NULL || block->Name->Buffer == NULL || DeviceName.Buffer == NULL ||
      block->Characteristics == NULL) {
    ReleaseLoad(block, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  std::memcpy(block->Characteristics, &PluginCharacteristics, sizeof(PLUGIN_CHARACTERISTICS));

  // Only the system and administrators may open the control device: its
  // requests rewrite every sent frame's fate.
  UNICODE_STRING security;
  RtlInitUnicodeString(&security, CONTROL_DEVICE_SECURITY);
  NTSTATUS status = IoCreateDeviceSecure(DriverObject, CONTROL_EXTENSION_SIZE, &DeviceName, FILE_DEVICE_UNKNOWN,
                                         0, FALSE, &security, NULL, &ControlDevice);
  if (!NT_SUCCESS(status)) {
    ControlDevice = NULL;
    ReleaseLoad(block, FALSE);
    return STATUS_UNSUCCESSFUL;
  }

  AnsiToUnicode(linkName8, &LinkName);
  if (LinkName.Buffer == NULL || !NT_SUCCESS(IoCreateSymbolicLink(&LinkName, &DeviceName))) {
    ReleaseLoad(block, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  auto* extension = static_cast<CONTROL_EXTENSION*>(ControlDevice->DeviceExtension);
  extension->Plugin = block;
  Plugin = block;

  if (QZ_ERROR(RegisterPlugin(block))) {
    ReleaseLoad(block, TRUE);
    return STATUS_UNSUCCESSFUL;
  }

  for (ULONG i = 0; i < PLUGIN_DISPATCH_ENTRIES; i++) {
    extension->DispatchTable[i] = DriverObject->MajorFunction[i];
  }
  if (QZ_ERROR(PluginDeviceCreated(DriverObject, ControlDevice, extension))) {
    UnregisterPlugin();
    ReleaseLoad(block, TRUE);
    return STATUS_UNSUCCESSFUL;
  }
  // What PluginDeviceCreated installed stays in the table; the routines it
  // left alone are not the control device's.
  for (ULONG i = 0; i < PLUGIN_DISPATCH_ENTRIES; i++) {
    extension->DispatchTable[i] =
        DriverObject->MajorFunction[i] == extension->DispatchTable[i] ? NULL : DriverObject->MajorFunction[i];
  }

  SaveDriverDispatch(DriverObject);
  DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchForwardCreate;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchForwardClose;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchForwardDeviceControl;
  DriverObject->DriverUnload = DriverUnload;
  return STATUS_SUCCESS;
}

QZ_STATUS PluginUnload() {
  DBGPRINT(DBG_LOAD, "PluginUnload()\n");
  QZ_STATUS status = RemovePluginFromFilter();
  DBGPRINT(DBG_LOAD, "RemovePluginFromFilter rc=%08x\n", status);
  if (QZ_ERROR(status)) DbgPrint("RemovePluginFromFilter() failed! w/ rc=%x\n", status);

  Drain(&SendHooksInFlight);
  Drain(&ReceiveHooksInFlight);
  Drain(&SendsOutstanding);
  Drain(&IndicationsOutstanding);

  DeleteAdapters();
  RecursiveLockAcquire(&GlobalLock);
  VerdictIndexFree();
  RecursiveLockRelease(&GlobalLock);
  // Out of the list is not yet freed: a timer routine in flight holds the
  // last reference of its adapter until it returns.
  while (InterlockedCompareExchange(&AdapterRecords, 0, 0) != 0) PollWait();
  DBGPRINT(DBG_LOAD, "PluginUnload - end\n");
  return QZ_STATUS_SUCCESS;
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject) {
  UNREFERENCED_PARAMETER(DriverObject);
  if (Plugin != NULL) {
    PluginUnload();
    DisablePlugin();
    Pause();
    UnregisterPlugin();
    Plugin->HostBlock = NULL;
    Pause();
  }
  // What is left is what a failed load gives back.
  ReleaseLoad(Plugin, TRUE);
}

// A driver image starts with its data as the loader mapped it; a reload in
// the same process must start the same way.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  MacBlockResetImage();
  PluginCoreResetImage();
  AdapterResetImage();
  EntryTableResetImage();
  FragmentResetImage();
  HooksResetImage();
  HostResetImage();
  ChecksumResetImage();
  ProxyStatusResetImage();
  return PluginLoad(DriverObject, RegistryPath);
}
