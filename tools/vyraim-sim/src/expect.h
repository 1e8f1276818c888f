// The expect op: what a scenario line asserts about what happened, and the
// check of it against what the runner saw. Every field is optional; each
// one given must hold.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control.h"
#include "entries.h"
#include "frames/check.h"
#include "frames/text.h"
#include "outcome.h"
#include "pools.h"
#include "reader.h"

namespace sim {

struct FrameExpectation {
  bool up = true;  // up or out on the wire
  std::vector<frames::check::Check> checks;
  std::string shown;  // the fields as the line gave them
};

// A control message the plug-in sent up to the agent, field by field.
struct ControlExpectation {
  std::vector<std::function<void(const ControlFields&, frames::check::Mismatches&)>> checks;
  std::string shown;
};

// An entry of an adapter, as the plug-in's entry query lists it, is there
// (or is not).
struct EntryExpectation {
  std::string adapter;
  bool present = true;
  std::vector<std::function<void(const EntryRecord&, frames::check::Mismatches&)>> checks;
  std::string shown;  // the fields but the adapter and present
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
  bool ledgerWhole = false;
  std::vector<ControlExpectation> controls;
  std::vector<EntryExpectation> entries;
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
  std::vector<ControlFields> control;  // messages up to the agent since the last send began
  // What the entry query lists, by adapter, asked for the expect line.
  struct EntryList {
    bool answered = false;
    std::optional<uint32_t> status;  // of a query that failed
    std::string why;                 // when not answered for another reason
    std::vector<EntryRecord> records;
  };
  std::map<std::string, EntryList> entries;
  PoolState pools;
  LedgerState ledger;
  DebugWindow debug;
};

// One line per expectation that does not hold: "expected X, got Y".
std::vector<std::string> Unmet(const ExpectOp& op, const Seen& seen);

}  // namespace sim
