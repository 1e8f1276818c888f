// The filter table as the agent sends it and as it is stored. Its layout is
// the agent's: it lives in the public header.
#pragma once

#include <type_traits>

#include "kernel/ntos.h"
#include "vyraim/control.h"

// The public layouts use fixed-width types; the driver reads them as its own.
static_assert(std::is_same_v<ULONG, uint32_t> && std::is_same_v<USHORT, uint16_t> && std::is_same_v<UCHAR, uint8_t>);
