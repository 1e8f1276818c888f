// Feeds arbitrary bytes to the scenario parser as one line, and to the
// frame decoder behind --summary as one frame: whatever they are, the parser
// answers with an op or a reason, and neither crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frames/decode.h"
#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const sim::ParsedLine parsed = sim::ParseLine(line);
  // A refused line says why, in the parser's own words: the fallback for
  // an exception nobody expected means a check is missing.
  if (parsed.kind == sim::ParsedLine::Bad &&
      (parsed.error.empty() || parsed.error.starts_with("cannot read the line"))) {
    __builtin_trap();
  }
  if (frames::Describe(data, size).empty()) __builtin_trap();
  return 0;
}
