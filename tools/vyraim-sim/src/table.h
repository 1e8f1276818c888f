// The "table" op: a filter table written in readable fields, encoded into
// the exact bytes of the set-filter-table request.
#pragma once

#include "reader.h"
#include "scenario.h"

namespace sim {

// The request the table becomes: code 0xDADA2005, no output buffer.
IoctlOp ParseTable(Reader& r);

}  // namespace sim
