// The expect op: what a scenario line asserts about what happened, and the
// check of it against what the runner saw. Every field is optional; each
// one given must hold.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "frames/check.h"
#include "frames/text.h"
#include "outcome.h"
#include "reader.h"

namespace sim {

struct FrameExpectation {
  bool up = true;  // up or out on the wire
  std::vector<frames::check::Check> checks;
  std::string shown;  // the fields as the line gave them
};

struct ExpectOp {
  std::optional<std::string> outcome;  // "passed", "tunnelled" ...
  std::optional<std::string> then;     // "up", "held", "control", "reset", "none"
  std::optional<size_t> up;            // frames handed up since the last send
  std::optional<size_t> wire;          // frames put on the wire since the last send
  std::vector<FrameExpectation> frames;
  std::optional<uint32_t> status;      // of the last ioctl, by number
  std::optional<std::string> statusName;  // or by name
  bool poolsWhole = false;
  std::vector<std::string> debug;        // texts that some debug print contains
  std::vector<std::string> debugAbsent;  // texts that no debug print contains
};

ExpectOp ParseExpect(Reader& r);

// The debug prints an expect line looks at: those of the lines since the
// expect lines before it (expect lines in a row share them). Only the
// latest kMaxPrints are kept, so that a long run stays bounded; the count
// of those dropped makes a check that cannot be judged fail.
struct DebugWindow {
  static constexpr size_t kMaxPrints = 100'000;
  std::deque<std::string> prints;
  size_t dropped = 0;

  void Add(const std::string& text);
  void Clear();
};

// What the runner saw, for the checks.
struct Seen {
  std::optional<SendOutcome> send;  // the last one
  std::vector<frames::Bytes> up;    // since the last send began
  std::vector<frames::Bytes> wire;
  std::optional<uint32_t> status;   // of the last ioctl
  // The stats' pools: what is still handed over, held or alive, and faults.
  size_t handedOver = 0, held = 0, packetsAlive = 0, buffersAlive = 0, faults = 0;
  DebugWindow debug;
};

// One line per expectation that does not hold: "expected X, got Y".
std::vector<std::string> Unmet(const ExpectOp& op, const Seen& seen);

}  // namespace sim
