// What the run prints: one JSON object per line with "t" and "ev", or with
// --summary one readable line per event.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "entries.h"
#include "frames/text.h"
#include "outcome.h"
#include "show.h"
#include "tunnel.h"

namespace sim {

struct StatsView {
  size_t handedOver = 0;
  size_t held = 0;
  size_t packetsAlive = 0;
  size_t buffersAlive = 0;
  size_t hostMemoryBlocks = 0;
  size_t ledgerBlocks = 0;
  size_t timersArmed = 0;
  size_t hostFaults = 0;
  size_t ledgerFaults = 0;
};

// The calls made of one point a failure can be aimed at.
struct CallCount {
  std::string ground;  // "allocation", "host" or "kernel"
  std::string name;
  uint64_t calls = 0;
};

class Output {
 public:
  // With EchoDebug each debug print also goes to standard error as printed.
  Output(std::FILE* out, bool summary, bool echoDebug) : out_(out), summary_(summary), echoDebug_(echoDebug) {}

  // Only the debug prints Keep accepts (given the text without its trailing
  // newline) are printed or echoed; none set keeps every one.
  void SetDebugFilter(std::function<bool(const std::string&)> keep) { keepDebug_ = std::move(keep); }
  // Time is the clock in 100-ns units.
  void Debug(int64_t time, const std::string& text);
  void Load(int64_t time, uint32_t status);
  void Unload(int64_t time);
  void Open(int64_t time, uint32_t status);
  void Close(int64_t time, uint32_t status);
  void Event(int64_t time, const std::string& adapter, uint32_t code);
  void Ioctl(int64_t time, uint32_t code, uint32_t status, uint64_t info, const frames::Bytes& out);
  // "up" or "wire": a frame the plug-in handed to the host.
  void HandOver(int64_t time, const char* ev, const std::string& adapter, const frames::Bytes& frame);
  // "send" or "receive", after the hook returned; a send with what became
  // of the frame.
  void Traffic(int64_t time, const char* ev, const std::string& adapter, uint64_t n, bool consumed,
               const frames::Bytes& frame, const SendOutcome* outcome = nullptr);
  // The agent's side of the table the plug-in holds (zeros for none): UDP
  // to or from its ControlPort with a 78-byte payload is decoded as a
  // control message, UDP between its address and the adapter on its
  // TunnelPort as a wrapped packet.
  void SetAgentView(const AgentView& agent) { agent_ = agent; }
  // The entry query's answer read back, printed after its ioctl event:
  // with --summary a line for the answer and one per record.
  void Entries(int64_t time, const std::string& adapter, const frames::Ipv4& address, uint32_t status,
               const EntriesAnswer& answer);
  // A show op's answer: with --summary its lines, else one event with its
  // fields.
  void Show(int64_t time, const ShowEvent& show);
  void Complete(int64_t time, size_t completed);
  void Stats(int64_t time, const StatsView& stats);
  // The scenario line now running, carried by the events that name one.
  void SetLine(size_t line) { line_ = line; }
  // The run's one line of totals, from what was printed and the machine's
  // state at the end: PoolsWhole when the host holds no packet or buffer
  // and saw no fault, LedgerWhole when the kernel saw no ledger fault (and,
  // with the plug-in unloaded, holds no block).
  void Totals(int64_t time, bool poolsWhole, bool ledgerWhole);
  // Before the totals with --calls: the calls of every point, in order.
  void Calls(int64_t time, const std::vector<CallCount>& counts);
  // A call an aimed failure refused, printed as it happens: which call of
  // the point it was, and the status a host operation answered with.
  void Failure(int64_t time, const std::string& ground, const std::string& name, uint64_t call,
               std::optional<uint32_t> status);
  void Flush() { std::fflush(out_); }

 private:
  void Line(const std::string& text);
  void Summary(int64_t time, const char* ev, const std::string& adapter, const std::string& detail);
  // The decode of a frame going Up (to the agent) or sent (from it), with
  // what the plug-in makes of it spelled out: a fragment's place, a wrapped
  // packet, a control message, a spoofed ARP reply, a reset.
  std::string Describe(const frames::Bytes& frame, bool up) const;
  void AddDecode(nlohmann::ordered_json& record, const frames::Bytes& frame, bool up) const;

  std::FILE* out_;
  bool summary_;
  bool echoDebug_;
  AgentView agent_;
  size_t line_ = 0;
  std::function<bool(const std::string&)> keepDebug_;
  struct Counts {
    size_t sent = 0, passed = 0, rejected = 0, tunnelled = 0, received = 0, up = 0, toAgent = 0, fromAgent = 0;
  } counts_;
};

}  // namespace sim
