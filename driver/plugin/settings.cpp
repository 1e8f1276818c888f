#include "plugin/settings.h"

#include <cstring>

#include "base/debug.h"
#include "base/tagged_alloc.h"

namespace {

// Reads a 4-byte value; a shorter one reads as its bytes followed by zeros.
NTSTATUS ReadValue(HANDLE Key, PCWSTR Name, PULONG Value, PULONG Type) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, Name);
  ULONG length = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(ULONG);
  auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(TaggedAlloc(length));
  if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG result = 0;
  NTSTATUS status = ZwQueryValueKey(Key, &name, KeyValuePartialInformation, info, length, &result);
  if (status == STATUS_SUCCESS) {
    std::memcpy(Value, info->Data, sizeof(ULONG));
    *Type = info->Type;
  }
  TaggedFree(info);
  return status;
}

}  // namespace

VOID ReadSettings(PUNICODE_STRING RegistryPath) {
  UNREFERENCED_PARAMETER(RegistryPath);
  UNICODE_STRING keyName;
  RtlInitUnicodeString(&keyName, SETTINGS_KEY_NAME);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                             NULL);
  HANDLE key = NULL;
  NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
  DbgPrint("-->ReadSettings Reg Key Open RC==0x%X\n", status);
  if (!NT_SUCCESS(status)) {
    DbgPrint("<--ReadSettings\n");
    return;
  }
  DbgPrint("ReadSettings Reading\n");

  ULONG value = 0;
  ULONG type = 0;
  status = ReadValue(key, u"" VYRAIM_DEBUG_FLAG_VALUE, &value, &type);
  if (status == STATUS_SUCCESS) {
    SetDebugFlags(value);
    DbgPrint("ReadSettings: DbgFlags %d type==%X\n", value, type);
  } else {
    SetDebugFlags(0x100);
    DbgPrint("ReadSettings: DbgFlags read error %X\n", status);
  }

  value = 0;
  status = ReadValue(key, u"" VYRAIM_SOURCE_FORCE_VALUE, &value, &type);
  if (status == STATUS_SUCCESS) {
    MacBlock.IPSourceForce = value;
    DbgPrint("ReadSettings IPSourceForce %X\n", value);
  } else {
    DbgPrint("ReadSettings IPSourceForce read error %X\n", status);
  }

  ZwClose(key);
  DbgPrint("<--ReadSettings\n");
}
