#include "plugin/core.h"

PFILE_OBJECT HostFileObject;
KEVENT RegisterEvent;
PDEVICE_OBJECT ControlDevice;
UNICODE_STRING DeviceName;
UNICODE_STRING LinkName;

VOID PluginCoreResetImage() {
  HostFileObject = NULL;
  RtlZeroMemory(&RegisterEvent, sizeof(RegisterEvent));
  ControlDevice = NULL;
  DeviceName = UNICODE_STRING{};
  LinkName = UNICODE_STRING{};
}
