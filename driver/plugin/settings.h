// The two registry values read once at load.
#pragma once

#include "kernel/ntos.h"
#include "vyraim/control.h"

#define SETTINGS_KEY_NAME u"" VYRAIM_PARAMETERS_KEY

VOID ReadSettings(PUNICODE_STRING RegistryPath);
