// The image entry. A driver image starts with its data as the loader mapped
// it; a reload in the same process must start the same way.
#include "entry/hooks.h"
#include "filter/proxy_status.h"
#include "plugin/core.h"
#include "plugin/mac_block.h"
#include "proto_mini/adapter.h"
#include "vyraim/driver.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  MacBlockResetImage();
  PluginCoreResetImage();
  AdapterResetImage();
  HooksResetImage();
  ProxyStatusResetImage();
  return PluginLoad(DriverObject, RegistryPath);
}
