#include "entry/hooks.h"
#include "plugin/core.h"
#include "proto_mini/adapter.h"

const PLUGIN_CHARACTERISTICS PluginCharacteristics = {
    1, 4, 2, 3000, 6000,
    VyraSend, VyraSendComplete, VyraReceive, VyraReceiveComplete,
    NULL, NULL,
    VyraStatus, VyraError,
    NULL, NULL, NULL,
    VyraRequestReplied,
    NULL,
};
