// The two registry values read once at load.
#pragma once

#include "kernel/ntos.h"

#define SETTINGS_KEY_NAME u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ksv\\Parameters"

VOID ReadSettings(PUNICODE_STRING RegistryPath);
