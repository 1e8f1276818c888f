// Capture files: reading pcap and pcapng through libpcap, writing pcap
// through it (vyraim-live), and writing pcapng ourselves, as libpcap
// cannot, for the runner's captures: 64-bit stamps, each frame's direction
// and a comment.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frames/text.h"

struct pcap;
struct pcap_dumper;

namespace sim {

struct CapturedFrame {
  // The capture's own timestamp, from the Unix epoch.
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  frames::Bytes data;
};

// Every frame of an Ethernet capture, in file order.
std::optional<std::vector<CapturedFrame>> ReadCapture(const std::string& path, std::string* why);
// The same from an open stream (a memory file, say), which it closes.
std::optional<std::vector<CapturedFrame>> ReadCapture(std::FILE* stream, std::string* why);

// The clock's 100-ns ticks from First's stamp to Frame's, rounded down;
// stamps further apart than 2e11 seconds give +-(2e11 seconds), which is
// past any clock the runner keeps.
int64_t TicksBetween(const CapturedFrame& first, const CapturedFrame& frame);

// A pcap file of Ethernet frames through libpcap: 32-bit seconds and
// microseconds.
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

// A pcapng file of one Ethernet interface, written block by block as the
// frames come. Stamps are nanoseconds from the Unix epoch while they fit in
// 64 bits (to the year 2554); a later frame goes on a second description
// of the same interface stamped in the clock's own 100 ns.
class PcapngWriter {
 public:
  enum class Direction : uint32_t { Inbound = 1, Outbound = 2 };  // epb_flags bits 0-1

  PcapngWriter() = default;
  PcapngWriter(const PcapngWriter&) = delete;
  PcapngWriter& operator=(const PcapngWriter&) = delete;
  ~PcapngWriter();

  // Makes or truncates Path, and writes the section header and the
  // interface's description with the name.
  bool Open(const std::string& path, const std::string& interface, std::string* why);
  // Time is the clock in 100-ns units.
  void Write(int64_t time, Direction direction, const frames::Bytes& frame, const std::string& comment);
  // False once a write has failed, with why.
  bool Flush(std::string* why);

 private:
  void Put(const frames::Bytes& block);

  std::FILE* file_ = nullptr;
  std::string interface_;
  bool coarse_ = false;  // the 100-ns description (interface 1) is written
  int error_ = 0;        // errno of the first failed write
};

// Per adapter bound, DIR/ADAPTER.pcapng with every frame the adapter saw:
// what the stack sent and the network delivered (the hooks' input), what
// the plug-in handed up and out. A comment on each names the scenario line
// and what the frame was.
class Captures {
 public:
  using Direction = PcapngWriter::Direction;

  // Notes (which files were replaced, which could not be written) go to
  // Notes as "vyraim-sim: ..." lines.
  Captures(std::string dir, std::FILE* notes) : dir_(std::move(dir)), notes_(notes) {}

  // Opens the adapter's file on its first binding; the text says why not.
  std::string Add(const std::string& adapter);
  // The scenario line that runs now, named in the comments.
  void SetLine(size_t line) { line_ = line; }
  // While a hook runs, the frames it hands to the host wait, so that the
  // frame that went into it, written with Lead once its fate is known,
  // comes first in the file.
  void Begin() { waiting_ = true; }
  void Lead(const std::string& adapter, Direction direction, int64_t time, const frames::Bytes& frame,
            const std::string& what);
  void Write(const std::string& adapter, Direction direction, int64_t time, const frames::Bytes& frame,
             const std::string& what);
  // Tells each file that has failed, once.
  void Flush();
  bool Failed() const { return failed_; }

 private:
  struct Frame {
    std::string adapter;
    Direction direction;
    int64_t time;
    frames::Bytes data;
    std::string comment;
  };
  struct File {
    std::string path;
    PcapngWriter writer;
    bool told = false;  // its failure was told
  };
  void Put(const Frame& frame);

  std::string dir_;
  std::FILE* notes_;
  size_t line_ = 0;
  bool waiting_ = false;
  bool failed_ = false;
  std::vector<Frame> held_;  // made while a hook runs
  std::map<std::string, File> files_;
  std::map<std::string, std::string> stems_;  // file name stem -> adapter
};

}  // namespace sim
