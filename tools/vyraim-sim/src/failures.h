// The "fail" op: failures aimed at the n-th allocation of a kind, the n-th
// call of a host operation or the n-th mapping of a request's buffer, by
// the names a scenario gives them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sim {

class Reader;

// Where a failure can be aimed: the kernel's allocations by the ledger's
// kinds, the host's function table by its slots, and the kernel's other
// operations that may fail.
enum class FailGround { Allocation, Host, Kernel };

struct FailPoint {
  FailGround ground;
  std::string_view name;  // as a fail line writes it
  int id;                 // the kind, the slot or the operation
};

// Allocation ids; kAnyAllocation counts the three kinds together.
constexpr int kPoolAllocation = 0;
constexpr int kNdisAllocation = 1;
constexpr int kHostAllocation = 2;
constexpr int kAnyAllocation = 3;
// Kernel ids.
constexpr int kMdlMapping = 0;

// Every point of a ground, in the order the calls event lists them ("any"
// last, and not counted on its own).
std::span<const FailPoint> FailPoints(FailGround ground);
const char* GroundName(FailGround ground);  // "allocation", "host", "kernel"

struct FailOp {
  FailPoint point{};
  uint64_t after = 0;   // calls let through first, counted from the line
  uint64_t count = 1;   // calls refused then; 0 takes the aim away
  uint32_t status = 0;  // a host operation's answer
};

FailOp ParseFail(Reader& r);

}  // namespace sim
