// The filter table as the agent sends it and as it is stored. Its layout is
// the agent's: it lives in the public header.
#pragma once

#include <type_traits>

#include "kernel/ntos.h"
#include "vyraim/control.h"

// The public layouts use fixed-width types; the driver reads them as its own.
static_assert(std::is_same_v<ULONG, uint32_t> && std::is_same_v<USHORT, uint16_t> && std::is_same_v<UCHAR, uint8_t>);

// The rule bits and the exclusion and destination-form bits of a row's Flags.
#define SUBNET_LOW_FLAGS 0x0000FFFFu
#define SUBNET_HIGH_FLAGS 0xFFFF0000u
// A row whose DestIpSubnet is this is a wildcard: its port rule holds for
// every destination.
#define SUBNET_WILDCARD 0xFFFFFFFFu
