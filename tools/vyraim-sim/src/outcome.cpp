#include "outcome.h"

#include <cstdio>

#include "frames/decode.h"
#include "vyraim/control.h"

namespace sim {
namespace {

constexpr uint8_t kRst = 0x04;

// A reset that the plug-in made for the sent segment comes back from its
// destination port to its source port; a rewritten copy never does.
bool AnswersWithReset(const frames::Decoded& sent, const frames::Decoded& up) {
  if (!sent.tcp || !up.tcp || (sent.tcp->flags & kRst) || !(up.tcp->flags & kRst)) return false;
  return up.tcp->srcPort == sent.tcp->dstPort && up.tcp->dstPort == sent.tcp->srcPort;
}

}  // namespace

std::optional<Decided> ParseDecided(const std::string& text) {
  Decided d;
  char routine[64];
  int consumed = 0;
  if (std::sscanf(text.c_str(), "[%d] %63[A-Za-z_]:%d => %d%n", &d.row, routine, &d.line, &d.verdict, &consumed) != 4) {
    return std::nullopt;
  }
  const std::string rest = text.substr(static_cast<size_t>(consumed));
  if (rest != "\n" && !rest.empty()) return std::nullopt;
  d.routine = routine;
  return d;
}

const char* OutcomeName(SendOutcome::Kind kind) {
  switch (kind) {
    case SendOutcome::Passed: return "passed";
    case SendOutcome::Rejected: return "rejected";
    case SendOutcome::Tunnelled: return "tunnelled";
  }
  return "";
}

const char* ThenName(SendOutcome::Then then) {
  switch (then) {
    case SendOutcome::None: return "";
    case SendOutcome::Up: return "up";
    case SendOutcome::Held: return "held";
    case SendOutcome::Control: return "control";
    case SendOutcome::Reset: return "reset";
  }
  return "";
}

std::string OutcomeText(const SendOutcome& outcome) {
  std::string text = OutcomeName(outcome.kind);
  if (outcome.then != SendOutcome::None) text.append(", ").append(ThenName(outcome.then));
  if (outcome.then == SendOutcome::Held && outcome.handle) {
    text.append(" on handle ").append(std::to_string(*outcome.handle));
  }
  if (outcome.then == SendOutcome::Held && outcome.probe) {
    text.append(" for probe ").append(frames::Ipv4Text(outcome.probe->data()));
  }
  return text;
}

SendOutcome JudgeSend(const frames::Bytes& sent, bool consumed, const SendWatch& watch, uint16_t controlPort) {
  SendOutcome outcome;
  outcome.decided = watch.decided;
  if (!consumed) return outcome;
  const frames::Decoded frame = frames::Decode(sent);
  outcome.kind = SendOutcome::Tunnelled;
  // Datagrams from ControlPort are the agent's messages, used up by the
  // plug-in whatever they say.
  if (controlPort != 0 && frame.ipv4 && frame.udp && frame.udp->srcPort == controlPort) {
    outcome.then = SendOutcome::Control;
    return outcome;
  }
  std::optional<uint16_t> announced;
  std::optional<frames::Ipv4> probed;
  for (const frames::Bytes& up : watch.up) {
    if (std::optional<ControlFields> message = FindControlMessage(up, controlPort)) {
      if (message->type == CONTROL_NEW_ENTRY && !announced) announced = message->handle;
      if (message->type == CONTROL_ARP_PROBE && !probed) probed = message->b;
      continue;
    }
    if (outcome.then != SendOutcome::None) continue;
    outcome.then = AnswersWithReset(frame, frames::Decode(up)) ? SendOutcome::Reset : SendOutcome::Up;
    outcome.frame = up;
  }
  if (outcome.then != SendOutcome::None) return outcome;
  if (watch.kept > 0) {
    outcome.then = SendOutcome::Held;
    outcome.handle = announced;
    outcome.probe = probed;
    return outcome;
  }
  outcome.kind = SendOutcome::Rejected;
  return outcome;
}

}  // namespace sim
