// Typed access to the fields of one JSON object of a scenario line, with
// the message that names the field when one is missing or wrong.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace sim {

using Json = nlohmann::json;

// A line that cannot run; the text says why.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Reader {
 public:
  // Owner names the object in messages ("send", "\"frame.ipv4\""); Prefix is
  // put before its field names ("frame.ipv4.").
  Reader(const Json& object, std::string owner, std::string prefix = "");

  bool Has(const char* key) const;
  const Json* Find(const char* key);
  const Json& Need(const char* key);

  std::string String(const char* key);
  std::optional<std::string> OptString(const char* key);
  // A whole number, or a string of decimal digits or of "0x" and hex digits.
  uint64_t Unsigned(const char* key, uint64_t max);
  std::optional<uint64_t> OptUnsigned(const char* key, uint64_t max);
  double Number(const char* key);
  std::optional<bool> OptBool(const char* key);

  // Every field the object has must have been asked for.
  void Finish() const;

  // "frame.ipv4.src", and the same in quotes for messages.
  std::string Path(const char* key) const { return prefix_ + key; }
  std::string Name(const char* key) const { return std::string("\"").append(Path(key)).append("\""); }
  [[noreturn]] void Fail(const char* key, const std::string& what) const;

  // The same reading as Unsigned, for a value that is not a field.
  static std::optional<uint64_t> UnsignedValue(const Json& value, uint64_t max);

 private:
  const Json& object_;
  std::string owner_;
  std::string prefix_;
  std::set<std::string> asked_;
};

}  // namespace sim
