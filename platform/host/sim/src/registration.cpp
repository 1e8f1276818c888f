// The host's driver and device, and a plug-in's registration: the
// internal device-control request that hands the host a PLUGIN, and the
// table's unregister and disable.
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace hostsim {
namespace detail {
namespace {

constexpr size_t kPluginTag = QZ_PLUGIN_TAG_OFFSET;
constexpr size_t kPluginCharacteristics = QZ_PLUGIN_CHARACTERISTICS_OFFSET;
constexpr size_t kPluginHostBlock = QZ_PLUGIN_HOST_BLOCK_OFFSET;

// The plug-in's blocks are plain bytes to the host: read and written by
// offset, without alignment assumptions.
PVOID ReadPointer(const void* base, size_t offset) {
  PVOID value;
  std::memcpy(&value, static_cast<const UCHAR*>(base) + offset, sizeof value);
  return value;
}

void WritePointer(void* base, size_t offset, const void* value) {
  std::memcpy(static_cast<UCHAR*>(base) + offset, &value, sizeof value);
}

void FillBlock(State& s, UCHAR* block, const char* tag) {
  std::memset(block, 0, sizeof s.hostBlock);
  std::memcpy(block + QZ_HOST_BLOCK_TAG_OFFSET, tag, 4);
  WritePointer(block, QZ_HOST_BLOCK_TABLE_OFFSET, s.table);
  WritePointer(block, QZ_HOST_BLOCK_LAYOUT_OFFSET, s.layout);
}

void Register(PVOID plugin) {
  State& s = S();
  Lock lock(s.mu);
  if (plugin == nullptr || std::memcmp(static_cast<UCHAR*>(plugin) + kPluginTag, "PLUG", 4) != 0) {
    FaultLocked("registration: " + Hex(plugin) + " is not a PLUGIN (no \"PLUG\" tag)");
    return;
  }
  switch (s.reply) {
    case Reply::NoBlock:
      return;
    case Reply::BadTag:
      // The table behind it still answers, with NOT_REGISTERED: a plug-in
      // that skips the tag check finds out on its first call.
      FillBlock(s, s.badBlock, "XXXX");
      WritePointer(plugin, kPluginHostBlock, s.badBlock);
      return;
    case Reply::Good:
      break;
  }
  PVOID characteristics = ReadPointer(plugin, kPluginCharacteristics);
  if (characteristics == nullptr) {
    FaultLocked("registration: PLUGIN " + Hex(plugin) + " has no characteristics");
    return;
  }
  Hooks hooks;
  hooks.send = reinterpret_cast<QZ_SEND_HOOK>(ReadPointer(characteristics, QZ_CHAR_SEND_HOOK));
  hooks.sendComplete = reinterpret_cast<QZ_SEND_COMPLETE_HOOK>(
      ReadPointer(characteristics, QZ_CHAR_SEND_COMPLETE_HOOK));
  hooks.receive =
      reinterpret_cast<QZ_RECEIVE_HOOK>(ReadPointer(characteristics, QZ_CHAR_RECEIVE_HOOK));
  hooks.receiveComplete = reinterpret_cast<QZ_RECEIVE_COMPLETE_HOOK>(
      ReadPointer(characteristics, QZ_CHAR_RECEIVE_COMPLETE_HOOK));
  hooks.status = reinterpret_cast<QZ_STATUS_HOOK>(ReadPointer(characteristics, QZ_CHAR_STATUS_HOOK));
  hooks.error = reinterpret_cast<QZ_ERROR_HOOK>(ReadPointer(characteristics, QZ_CHAR_ERROR_HOOK));
  hooks.requestReplied = reinterpret_cast<QZ_REQUEST_REPLIED_HOOK>(
      ReadPointer(characteristics, QZ_CHAR_REQUEST_REPLIED_HOOK));

  s.plugin = plugin;
  s.disabled = false;
  s.attachedFilter = nullptr;
  s.hooks = hooks;
  FillBlock(s, s.hostBlock, "WDGE");
  WritePointer(plugin, kPluginHostBlock, s.hostBlock);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchInternalControl(PDEVICE_OBJECT device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.IoControlCode != QZ_IOCTL_REGISTER) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(PVOID) ||
      irp->AssociatedIrp.SystemBuffer == nullptr) {
    return Complete(irp, STATUS_INVALID_PARAMETER);
  }
  PVOID plugin = ReadPointer(irp->AssociatedIrp.SystemBuffer, 0);
  // The registration is in place before the request completes: the
  // plug-in's completion routine (run inside IoCompleteRequest) reads it.
  Register(plugin);
  return Complete(irp, STATUS_SUCCESS);
}

PDEVICE_OBJECT g_device = nullptr;  // only the host's driver object touches it

VOID HostUnload(PDRIVER_OBJECT driver) {
  UNREFERENCED_PARAMETER(driver);
  if (g_device) IoDeleteDevice(g_device);
  g_device = nullptr;
}

NTSTATUS HostEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  UNREFERENCED_PARAMETER(registryPath);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, QZ_HOST_DEVICE_NAME);
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  g_device = device;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
  driver->DriverUnload = HostUnload;
  return STATUS_SUCCESS;
}

}  // namespace

QZ_STATUS QzUnregisterPlugin(PVOID plugin) {
  HOST_GATE(plugin, QzSlotUnregisterPlugin);
  State& s = S();
  Lock lock(s.mu);
  s.plugin = nullptr;
  s.disabled = false;
  s.attachedFilter = nullptr;
  s.hooks = Hooks{};
  WritePointer(plugin, kPluginHostBlock, nullptr);
  // A plug-in may free its code and state once this returns: no hook of
  // its may still be running.
  AwaitHooksLocked(lock);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzDisablePlugin(PVOID plugin) {
  HOST_GATE(plugin, QzSlotDisablePlugin);
  Lock lock(S().mu);
  S().disabled = true;
  return QZ_STATUS_SUCCESS;
}

}  // namespace detail

using namespace detail;

void Install() {
  {
    Lock lock(S().mu);
    BuildTable(S());
    ReservePoolsLocked();
  }
  PDRIVER_OBJECT driver = nullptr;
  NTSTATUS status = km::LoadDriver("\\Driver\\Zel", HostEntry,
                                   "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Zel",
                                   &driver);
  if (!NT_SUCCESS(status)) {
    char text[64];
    std::snprintf(text, sizeof text, "Install: the host's driver did not load (0x%08X)",
                  static_cast<ULONG>(status));
    Lock lock(S().mu);
    FaultLocked(text);
    return;
  }
  Lock lock(S().mu);
  S().driver = driver;
}

void Uninstall() {
  PDRIVER_OBJECT driver;
  {
    Lock lock(S().mu);
    driver = S().driver;
    S().driver = nullptr;
  }
  if (driver) km::UnloadDriver(driver);
}

}  // namespace hostsim
