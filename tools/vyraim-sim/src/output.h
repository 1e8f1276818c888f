// What the run prints: one JSON object per line with "t" and "ev", or with
// --summary one readable line per event.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "entries.h"
#include "frames/text.h"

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

class Output {
 public:
  // With EchoDebug each debug print also goes to standard error as printed.
  Output(std::FILE* out, bool summary, bool echoDebug) : out_(out), summary_(summary), echoDebug_(echoDebug) {}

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
  // "send" or "receive", after the hook returned.
  void Traffic(int64_t time, const char* ev, const std::string& adapter, uint64_t n, bool consumed,
               const frames::Bytes& frame);
  // The entry query's answer read back, printed after its ioctl event:
  // with --summary a line for the answer and one per record.
  void Entries(int64_t time, const std::string& adapter, const frames::Ipv4& address, uint32_t status,
               const EntriesAnswer& answer);
  void Complete(int64_t time, size_t completed);
  void Stats(int64_t time, const StatsView& stats);
  void Flush() { std::fflush(out_); }

 private:
  void Line(const std::string& text);
  void Summary(int64_t time, const char* ev, const std::string& adapter, const std::string& detail);

  std::FILE* out_;
  bool summary_;
  bool echoDebug_;
};

}  // namespace sim
