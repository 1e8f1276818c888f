// The driver entry: settings, the control device and its link, registration
// with the host, the adapters, and the routing of the device's requests.
#include <cstring>

#include "kernel/ndis.h"
#include "plugin/core.h"
#include "plugin/host.h"
#include "plugin/mac_block.h"
#include "plugin/settings.h"
#include "plugin/tagged_alloc.h"

#define PLUGIN_SHORT_NAME "Vyraim"
#define PLUGIN_NAME_BUFFER 256
#define CONTROL_EXTENSION_SIZE 536
#define CONTROL_DEVICE_SECURITY u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"

namespace {

VOID ReadOsVersion() {
  RTL_OSVERSIONINFOW version;
  RtlZeroMemory(&version, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(version);
  if (!NT_SUCCESS(RtlGetVersion(&version))) return;
  if (version.dwMajorVersion >= 6 && version.dwMinorVersion >= 2) OsAtLeast62 = 1;
}

// Gives back whatever a failed load has acquired so far.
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

}  // namespace

NTSTATUS PluginLoad(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  CHAR deviceName8[PLUGIN_NAME_BUFFER];
  CHAR linkName8[PLUGIN_NAME_BUFFER];
  std::strcpy(deviceName8, "\\Device\\" PLUGIN_SHORT_NAME);
  std::strcpy(linkName8, "\\DosDevices\\" PLUGIN_SHORT_NAME);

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
  if (block->Name != NULL) AnsiToUnicode(PLUGIN_SHORT_NAME, block->Name);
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
