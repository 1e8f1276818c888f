// A filter table in the runner's readable JSON form (the object of a
// vyraim-sim "table" line, with or without its "op":"table") made into the
// bytes of the set-filter-table request, exactly as the runner makes them.
// Shared by vyraim-ctl's `table set` and the agent's --table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vyraim/ctl_requests.h"

namespace vyraimctl {

// Nothing, with *Why said, when the text is not JSON or not a table.
std::optional<Bytes> TableRequestFromJson(const std::string& text, std::string* why);

}  // namespace vyraimctl
