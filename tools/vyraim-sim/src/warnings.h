// Values a scenario line may hold that are well-formed but plainly wrong:
// host bits in a subnet, a range whose ends are reversed, a table option
// with no row to carry it, a control code the device does not serve, a
// fail line that lets calls through before aiming at none. Each
// is told on standard error; the line still runs as written.
#pragma once

#include <string>
#include <vector>

#include "reader.h"

namespace sim {

// The warnings of a line that parsed: its JSON object, one text each.
std::vector<std::string> Warnings(const Json& line);

}  // namespace sim
