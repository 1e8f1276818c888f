// The "table" op: a filter table written in readable fields, encoded into
// the exact bytes of the set-filter-table request.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "reader.h"
#include "scenario.h"

namespace sim {

// The request the table becomes: IOCTL_VYRAIM_SET_FILTER_TABLE, no output
// buffer.
IoctlOp ParseTable(Reader& r);

// The row flags by the names the table form gives them, in the form's order.
std::span<const std::pair<const char*, uint32_t>> SubnetFlagNames();

}  // namespace sim
