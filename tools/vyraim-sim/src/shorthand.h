// A frame as a scenario gives it: a hex string, taken as the exact bytes,
// or an object in the frame shorthand, built by the frame builder.
#pragma once

#include "frames/text.h"
#include "reader.h"

namespace sim {

// Key names the field in messages ("frame").
frames::Bytes ReadFrame(const Json& value, const std::string& key);
// Hex as a field holds it: spaces allowed.
frames::Bytes ReadHex(const Json& value, const std::string& key);

}  // namespace sim
