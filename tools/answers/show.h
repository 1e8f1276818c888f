// The decoded answers in the forms people read: JSON objects and lines of
// text, the same from vyraim-ctl and from the runner's show op.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "answers/decode.h"

namespace answers {

// The row flags by the names the runner's table form gives them, in the
// form's order.
std::span<const std::pair<const char*, uint32_t>> SubnetFlagNames();

// Text the device gave, safe to print: bytes outside printable ASCII as \xNN.
std::string Printable(const std::string& text);

// The stored table in the runner's table form, so that a table shown can be
// set again: the destination as "subnet", "range", "excluded_range", "host"
// or "wildcard", and the flags that form does not already imply.
nlohmann::json TableJson(const FilterTable& table);
// The same as readable lines, each ending in a newline.
std::string TableText(const FilterTable& table);

// One adapter record: name, description, MAC and address.
nlohmann::json AdapterJson(const AdapterInfo& adapter);
// "NAME: lladdr MAC inet ADDRESS \"DESCRIPTION\"", without a line end.
std::string AdapterText(const AdapterInfo& adapter);

// One connection record, the handle being its proxy port.
nlohmann::json EntryJson(const EntryRecord& entry);
// "tcp SRC:PORT > DST:PORT handle H [sic IP:PORT local PORT] close-state N",
// without a line end.
std::string EntryText(const EntryRecord& entry);

}  // namespace answers
