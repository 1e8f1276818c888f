#include <nlohmann/json.hpp>

#include "reader.h"
#include "table.h"
#include "vyraim/ctl_table.h"

namespace vyraimctl {

std::optional<Bytes> TableRequestFromJson(const std::string& text, std::string* why) {
  using Json = nlohmann::json;
  try {
    const Json object = Json::parse(text);
    if (!object.is_object()) {
      *why = "the table must be a JSON object";
      return std::nullopt;
    }
    sim::Reader r(object, "table");
    if (const Json* op = r.Find("op"); op != nullptr && *op != "table") {
      *why = "\"op\" must be \"table\" when given";
      return std::nullopt;
    }
    Bytes request = sim::ParseTable(r).in;
    r.Finish();
    return request;
  } catch (const Json::exception& e) {
    // Without the library's "[json.exception.parse_error.101] " tag.
    const std::string what = e.what();
    const size_t tag = what.find("] ");
    *why = std::string("not valid JSON: ").append(tag == std::string::npos ? what : what.substr(tag + 2));
  } catch (const std::exception& e) {
    *why = e.what();
  }
  return std::nullopt;
}

}  // namespace vyraimctl
