#include "plugin/mac_block.h"

MAC_BLOCK MacBlock;

VOID MacBlockResetImage() { MacBlock = MAC_BLOCK{}; }
