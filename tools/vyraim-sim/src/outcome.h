// What became of a sent frame, worked out from what the host saw while the
// send hook ran (its answer, the frames handed up, the packets the plug-in
// kept) and from the frame itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control.h"
#include "frames/text.h"

namespace sim {

// The classifier's trace line "[row] Routine:line => verdict".
struct Decided {
  int row = 0;  // -1: before any row was read; the row count: no row decided
  std::string routine;
  int line = 0;
  int verdict = 0;
};
std::optional<Decided> ParseDecided(const std::string& text);

// What the host saw during one send.
struct SendWatch {
  std::vector<frames::Bytes> up;  // frames indicated up, in order
  std::optional<Decided> decided;  // the last trace line
  long kept = 0;                   // packets the plug-in holds on to afterwards
};

struct SendOutcome {
  enum Kind { Passed, Rejected, Tunnelled } kind = Passed;
  // For Tunnelled: the copy went up, is held, was a control message, or a
  // reset went up to the application in its place.
  enum Then { None, Up, Held, Control, Reset } then = None;
  std::optional<uint16_t> handle;  // Held, from a new-entry announcement of the same send
  std::optional<frames::Ipv4> probe;  // Held, the target of a probe message of the same send
  frames::Bytes frame;             // Up and Reset: the frame that went up
  std::optional<Decided> decided;
};

const char* OutcomeName(SendOutcome::Kind kind);
const char* ThenName(SendOutcome::Then then);
// "passed", "rejected", or "tunnelled" with what became of the frame:
// "tunnelled, held on handle 8192".
std::string OutcomeText(const SendOutcome& outcome);

// ControlPort in host order, 0 when no table is known.
SendOutcome JudgeSend(const frames::Bytes& sent, bool consumed, const SendWatch& watch, uint16_t controlPort);

}  // namespace sim
