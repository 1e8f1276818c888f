/*
 * Reads the fields of one JSON object by key and turns each into a checked C++ value, throwing
 * InputError at the first field that is missing or wrong. The typed readers reach a field through
 * Find, directly or by way of Need, and Find records the key in asked_. Finish compares the object
 * with that record, so it belongs after the last read.
 */
#include "reader.h"

#include <cmath>

namespace sim {

// Only a reference to the object is kept, so it must outlive the reader.
Reader::Reader(const Json& object, std::string owner, std::string prefix)
    : object_(object), owner_(std::move(owner)), prefix_(std::move(prefix)) {}

// Leaves asked_ alone: a field merely tested here still counts as unknown in Finish.
bool Reader::Has(const char* key) const { return object_.contains(key); }

const Json* Reader::Find(const char* key) {
  asked_.insert(key);
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

const Json& Reader::Need(const char* key) {
  const Json* value = Find(key);
  if (!value) throw InputError(owner_ + " lacks \"" + key + "\"");
  return *value;
}

void Reader::Fail(const char* key, const std::string& what) const { throw InputError(Name(key) + " " + what); }

std::string Reader::String(const char* key) {
  const Json& value = Need(key);
  if (!value.is_string()) Fail(key, "must be a string");
  return value.get<std::string>();
}

// A field set to null is present, so it fails the type check instead of counting as absent.
std::optional<std::string> Reader::OptString(const char* key) {
  if (!Has(key)) {
    asked_.insert(key);
    return std::nullopt;
  }
  return String(key);
}

std::optional<uint64_t> Reader::UnsignedValue(const Json& value, uint64_t max) {
  uint64_t number = 0;
  if (value.is_number_unsigned()) {
    number = value.get<uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<int64_t>() < 0) return std::nullopt;
    number = static_cast<uint64_t>(value.get<int64_t>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // Written as a negation so that NaN is refused too; 3.0 passes, 3.5 does not.
    if (!(d >= 0) || d != std::floor(d) || d > static_cast<double>(max)) return std::nullopt;
    number = static_cast<uint64_t>(d);
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t start = hex ? 2 : 0;
    // Twenty digits are enough for the largest 64-bit value in decimal. A bare "0x" is not taken
    // as hex and fails below at the x.
    if (text.size() == start || text.size() - start > 20) return std::nullopt;
    for (size_t i = start; i < text.size(); i++) {
      const char c = text[i];
      uint64_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint64_t>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = static_cast<uint64_t>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = static_cast<uint64_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      const uint64_t base = hex ? 16 : 10;
      // Tested before multiplying, which would wrap silently: after 1844674407370955161 a decimal
      // 5 still fits, a 6 does not.
      if (number > (UINT64_MAX - digit) / base) return std::nullopt;
      number = number * base + digit;
    }
  } else {
    return std::nullopt;
  }
  if (number > max) return std::nullopt;
  return number;
}

uint64_t Reader::Unsigned(const char* key, uint64_t max) {
  const std::optional<uint64_t> number = UnsignedValue(Need(key), max);
  if (!number) Fail(key, "must be a whole number from 0 to " + std::to_string(max));
  return *number;
}

std::optional<uint64_t> Reader::OptUnsigned(const char* key, uint64_t max) {
  if (!Has(key)) {
    asked_.insert(key);
    return std::nullopt;
  }
  return Unsigned(key, max);
}

double Reader::Number(const char* key) {
  const Json& value = Need(key);
  if (!value.is_number()) Fail(key, "must be a number");
  const double d = value.get<double>();
  if (!std::isfinite(d)) Fail(key, "must be a finite number");
  return d;
}

std::optional<bool> Reader::OptBool(const char* key) {
  const Json* value = Find(key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) Fail(key, "must be true or false");
  return value->get<bool>();
}

// Catches misspelt optional fields, which would otherwise just read as absent.
void Reader::Finish() const {
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (!asked_.count(it.key())) throw InputError(owner_ + " has an unknown field \"" + it.key() + "\"");
  }
}

}  // namespace sim
