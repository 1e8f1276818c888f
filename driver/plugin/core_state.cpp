#include "plugin/core.h"
#include "plugin/host.h"

PLUGIN* Plugin;
PFILE_OBJECT HostFileObject;
KEVENT RegisterEvent;
PDEVICE_OBJECT ControlDevice;
UNICODE_STRING DeviceName;
UNICODE_STRING LinkName;
QZ_FILTER_HANDLE FilterHandle;
UCHAR OsAtLeast62;
ULONG HostLayout[QZ_LAYOUT_COUNT];

VOID PluginCoreResetImage() {
  Plugin = NULL;
  HostFileObject = NULL;
  RtlZeroMemory(&RegisterEvent, sizeof(RegisterEvent));
  ControlDevice = NULL;
  DeviceName = UNICODE_STRING{};
  LinkName = UNICODE_STRING{};
  FilterHandle = NULL;
  OsAtLeast62 = 0;
  RtlZeroMemory(HostLayout, sizeof(HostLayout));
}
