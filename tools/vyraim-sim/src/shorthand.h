// A frame as a scenario gives it: a hex string, taken as the exact bytes,
// or an object in the frame shorthand, built by the frame builder.
#pragma once

#include "frames/text.h"
#include "reader.h"

namespace sim {

// Key names the field in messages ("frame").
frames::Bytes ReadFrame(const Json& value, const std::string& key);
// An IPv4 packet without a link header: a hex string of the exact bytes (of
// any length up to MaxSize, to try short ones), or the frame shorthand with
// "ipv4" and no link fields.
frames::Bytes ReadPacket(const Json& value, const std::string& key, size_t maxSize);
// Hex as a field holds it: spaces allowed.
frames::Bytes ReadHex(const Json& value, const std::string& key);

}  // namespace sim
