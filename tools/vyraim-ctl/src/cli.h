// vyraim-ctl as a function: the arguments in, the output and the errors
// written to the streams given, the exit status back. main() is a call of
// Run; the tests call it too.
#pragma once

#include <nlohmann/json.hpp>

#include <iosfwd>
#include <string>
#include <vector>

#include "answers/show.h"
#include "vyraim/ctl_requests.h"

namespace vyraimctl {

// The exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;      // the device refused, or its answer could not be read
inline constexpr int kExitUsage = 2;        // bad arguments or a bad input file
inline constexpr int kExitUnreachable = 3;  // the bridge cannot be reached or broke off

inline constexpr const char* kDefaultRunDirectory = "/run/vyraim";

// Args are the words after the program's name.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The stored table in the runner's table form (what `table set` takes, so
// that a table shown can be set again), and as readable lines.
using answers::TableJson;
using answers::TableText;

}  // namespace vyraimctl
