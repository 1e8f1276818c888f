// Capture files through libpcap: reading pcap and pcapng, writing pcap
// with the scenario clock as the timestamps.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frames/text.h"

struct pcap;
struct pcap_dumper;

namespace sim {

struct CapturedFrame {
  int64_t nanoseconds = 0;  // the capture's own timestamp
  frames::Bytes data;
};

// Every frame of an Ethernet capture, in file order.
std::optional<std::vector<CapturedFrame>> ReadCapture(const std::string& path, std::string* why);

class PcapWriter {
 public:
  PcapWriter() = default;
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;
  ~PcapWriter();

  bool Open(const std::string& path, std::string* why);
  // Time is the clock in 100-ns units.
  void Write(int64_t time, const frames::Bytes& frame);
  void Flush();

 private:
  pcap* dead_ = nullptr;
  pcap_dumper* dumper_ = nullptr;
};

// DIR/ADAPTER-sent.pcap, -up.pcap and -wire.pcap for each adapter bound.
class Captures {
 public:
  enum Kind { Sent, Up, Wire };

  explicit Captures(std::string dir) : dir_(std::move(dir)) {}

  // Opens the adapter's files on its first binding; the text says why not.
  std::string Add(const std::string& adapter);
  void Write(const std::string& adapter, Kind kind, int64_t time, const frames::Bytes& frame);
  void Flush();

 private:
  struct Files {
    PcapWriter sent, up, wire;
  };
  std::string dir_;
  std::map<std::string, Files> files_;
  std::map<std::string, std::string> stems_;  // file name stem -> adapter
};

}  // namespace sim
