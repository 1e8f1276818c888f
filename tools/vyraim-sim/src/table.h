// The "table" op: a filter table written in readable fields, encoded into
// the exact bytes of the set-filter-table request.
#pragma once

#include <cstdint>

#include "reader.h"
#include "scenario.h"

namespace sim {

// The request the table becomes: IOCTL_VYRAIM_SET_FILTER_TABLE, no output
// buffer.
IoctlOp ParseTable(Reader& r);

}  // namespace sim
