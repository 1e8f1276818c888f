#include "pcap_files.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

namespace sim {
namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kEnhancedPacket = 6;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kLinkEthernet = 1;
constexpr uint32_t kSnapLength = 262144;
// Option codes: the ones every block has, then the section's, the
// interface's and the packet's.
constexpr uint16_t kEndOfOptions = 0;
constexpr uint16_t kComment = 1;
constexpr uint16_t kUserApplication = 4;
constexpr uint16_t kInterfaceName = 2;
constexpr uint16_t kTimestampResolution = 9;
constexpr uint16_t kPacketFlags = 2;

constexpr uint64_t kTicksPerSecond = 10'000'000;
// Past this many ticks the clock in nanoseconds no longer fits in 64 bits.
constexpr uint64_t kLastNanosecondTick = std::numeric_limits<uint64_t>::max() / 100;

// One block as it goes into the file: every number little-endian whatever
// the host's order, every field and option padded to 32 bits.
class Block {
 public:
  explicit Block(uint32_t type) {
    U32(type);
    U32(0);  // the total length, known at Finish
  }
  void U16(uint16_t value) { Put(value, 2); }
  void U32(uint32_t value) { Put(value, 4); }
  void Bytes(const uint8_t* data, size_t size) {
    bytes_.insert(bytes_.end(), data, data + size);
    bytes_.resize((bytes_.size() + 3) / 4 * 4, 0);
  }
  // An option's value is at most 65,535 bytes; a longer text is cut at a
  // character's start.
  void Option(uint16_t code, const uint8_t* value, size_t size) {
    U16(code);
    U16(static_cast<uint16_t>(size));
    Bytes(value, size);
  }
  void Option(uint16_t code, const std::string& text) {
    size_t size = text.size();
    if (size > 0xFFFF) {
      size = 0xFFFF;
      while (size > 0 && (static_cast<uint8_t>(text[size]) & 0xC0) == 0x80) size--;
    }
    Option(code, reinterpret_cast<const uint8_t*>(text.data()), size);
  }
  // Ends the options and writes the total length at both ends.
  const frames::Bytes& Finish() {
    U16(kEndOfOptions);
    U16(0);
    const uint32_t total = static_cast<uint32_t>(bytes_.size() + 4);
    for (int i = 0; i < 4; i++) bytes_[4 + i] = static_cast<uint8_t>(total >> (8 * i));
    U32(total);
    return bytes_;
  }

 private:
  void Put(uint64_t value, int size) {
    for (int i = 0; i < size; i++) bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  frames::Bytes bytes_;
};

// The description of the one Ethernet interface, stamped in 10^-Exponent
// seconds.
frames::Bytes InterfaceDescription(const std::string& name, uint8_t exponent) {
  Block block(kInterfaceDescription);
  block.U16(kLinkEthernet);
  block.U16(0);  // reserved
  block.U32(kSnapLength);
  block.Option(kInterfaceName, name);
  block.Option(kTimestampResolution, &exponent, 1);
  return block.Finish();
}

}  // namespace

namespace {

// Every frame of an open capture; closes it.
std::optional<std::vector<CapturedFrame>> ReadFrames(pcap_t* file, std::string* why) {
  std::vector<CapturedFrame> frames;
  if (pcap_datalink(file) != DLT_EN10MB) {
    *why = "link type " + std::to_string(pcap_datalink(file)) + " is not Ethernet";
    pcap_close(file);
    return std::nullopt;
  }
  for (;;) {
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    const int got = pcap_next_ex(file, &header, &data);
    if (got == PCAP_ERROR_BREAK) break;
    if (got != 1) {
      *why = pcap_geterr(file);
      pcap_close(file);
      return std::nullopt;
    }
    CapturedFrame frame;
    // At nanosecond precision the second field holds nanoseconds.
    frame.seconds = static_cast<int64_t>(header->ts.tv_sec);
    frame.nanoseconds = static_cast<uint32_t>(header->ts.tv_usec);
    frame.data.assign(data, data + header->caplen);
    frames.push_back(std::move(frame));
  }
  pcap_close(file);
  return frames;
}

}  // namespace

std::optional<std::vector<CapturedFrame>> ReadCapture(const std::string& path, std::string* why) {
  char error[PCAP_ERRBUF_SIZE] = "";
  // Nanoseconds whatever the file holds, so that no precision is lost.
  pcap_t* file = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
  if (!file) {
    *why = error;
    return std::nullopt;
  }
  return ReadFrames(file, why);
}

std::optional<std::vector<CapturedFrame>> ReadCapture(std::FILE* stream, std::string* why) {
  char error[PCAP_ERRBUF_SIZE] = "";
  pcap_t* file = pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_NANO, error);
  if (!file) {
    // libpcap closes the stream only once it has taken it.
    std::fclose(stream);
    *why = error;
    return std::nullopt;
  }
  return ReadFrames(file, why);
}

int64_t TicksBetween(const CapturedFrame& first, const CapturedFrame& frame) {
  constexpr int64_t kFar = 200'000'000'000;  // seconds
  int64_t seconds = 0;
  if (__builtin_sub_overflow(frame.seconds, first.seconds, &seconds) || seconds > kFar || seconds < -kFar) {
    return (frame.seconds > first.seconds ? kFar : -kFar) * static_cast<int64_t>(kTicksPerSecond);
  }
  // Whole seconds are whole ticks, so rounding the nanoseconds down rounds
  // the sum down.
  const int64_t nanoseconds = static_cast<int64_t>(frame.nanoseconds) - static_cast<int64_t>(first.nanoseconds);
  int64_t ticks = nanoseconds / 100;
  if (nanoseconds % 100 < 0) ticks--;
  return seconds * static_cast<int64_t>(kTicksPerSecond) + ticks;
}

PcapWriter::~PcapWriter() {
  if (dumper_) pcap_dump_close(dumper_);
  if (dead_) pcap_close(dead_);
}

bool PcapWriter::Open(const std::string& path, std::string* why) {
  dead_ = pcap_open_dead(DLT_EN10MB, 262144);
  if (!dead_) {
    *why = "cannot make a capture";
    return false;
  }
  dumper_ = pcap_dump_open(dead_, path.c_str());
  if (!dumper_) {
    *why = pcap_geterr(dead_);
    return false;
  }
  return true;
}

void PcapWriter::Write(int64_t time, const frames::Bytes& frame) {
  if (!dumper_) return;
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(time / 10'000'000);
  header.ts.tv_usec = static_cast<suseconds_t>(time % 10'000'000 / 10);
  header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
}

void PcapWriter::Flush() {
  if (dumper_) pcap_dump_flush(dumper_);
}

PcapngWriter::~PcapngWriter() {
  if (file_) std::fclose(file_);
}

bool PcapngWriter::Open(const std::string& path, const std::string& interface, std::string* why) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    *why = std::strerror(errno);
    return false;
  }
  interface_ = interface;
  Block section(kSectionHeader);
  section.U32(kByteOrderMagic);
  section.U16(1);  // version 1.0
  section.U16(0);
  section.U32(0xFFFFFFFF);  // section length: not given
  section.U32(0xFFFFFFFF);
  section.Option(kUserApplication, std::string("vyraim-sim"));
  Put(section.Finish());
  Put(InterfaceDescription(interface_, 9));
  return Flush(why);
}

void PcapngWriter::Write(int64_t time, Direction direction, const frames::Bytes& frame, const std::string& comment) {
  if (!file_) return;
  const uint64_t ticks = time < 0 ? 0 : static_cast<uint64_t>(time);
  const bool coarse = ticks > kLastNanosecondTick;
  if (coarse && !coarse_) {
    Put(InterfaceDescription(interface_, 7));
    coarse_ = true;
  }
  const uint64_t stamp = coarse ? ticks : ticks * 100;
  Block block(kEnhancedPacket);
  block.U32(coarse ? 1 : 0);  // the interface
  block.U32(static_cast<uint32_t>(stamp >> 32));
  block.U32(static_cast<uint32_t>(stamp));
  block.U32(static_cast<uint32_t>(frame.size()));  // captured
  block.U32(static_cast<uint32_t>(frame.size()));  // on the wire
  block.Bytes(frame.data(), frame.size());
  const uint32_t flags = static_cast<uint32_t>(direction);
  const uint8_t value[4] = {static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8),
                            static_cast<uint8_t>(flags >> 16), static_cast<uint8_t>(flags >> 24)};
  block.Option(kPacketFlags, value, sizeof value);
  block.Option(kComment, comment);
  Put(block.Finish());
}

void PcapngWriter::Put(const frames::Bytes& block) {
  if (error_ != 0) return;
  if (std::fwrite(block.data(), 1, block.size(), file_) != block.size()) error_ = errno ? errno : EIO;
}

bool PcapngWriter::Flush(std::string* why) {
  if (file_ && error_ == 0 && std::fflush(file_) != 0) error_ = errno ? errno : EIO;
  if (error_ == 0) return true;
  *why = std::strerror(error_);
  return false;
}

std::string Captures::Add(const std::string& adapter) {
  if (files_.count(adapter)) return "";
  // The name is the adapter's, kept to characters that are safe in a path.
  std::string stem = adapter;
  for (char& c : stem) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (!safe) c = '_';
  }
  if (auto other = stems_.find(stem); other != stems_.end()) {
    return "adapter \"" + adapter + "\" would write the capture file of \"" + other->second + "\"";
  }
  const std::string path = (std::filesystem::path(dir_) / std::string(stem).append(".pcapng")).string();
  std::error_code error;
  const bool existed = std::filesystem::exists(path, error);
  File& file = files_[adapter];
  file.path = path;
  std::string why;
  if (!file.writer.Open(path, adapter, &why)) {
    files_.erase(adapter);
    return "cannot write " + path + ": " + why;
  }
  stems_[stem] = adapter;
  if (existed) std::fprintf(notes_, "vyraim-sim: replaced %s\n", path.c_str());
  return "";
}

void Captures::Lead(const std::string& adapter, Direction direction, int64_t time, const frames::Bytes& frame,
                    const std::string& what) {
  waiting_ = false;
  Write(adapter, direction, time, frame, what);
  for (const Frame& held : held_) Put(held);
  held_.clear();
}

void Captures::Write(const std::string& adapter, Direction direction, int64_t time, const frames::Bytes& frame,
                     const std::string& what) {
  if (!files_.count(adapter)) return;
  Frame f{adapter, direction, time, frame, line_ ? std::string("line ").append(std::to_string(line_)).append(" ") : ""};
  f.comment.append(what);
  if (waiting_) {
    held_.push_back(std::move(f));
  } else {
    Put(f);
  }
}

void Captures::Put(const Frame& frame) {
  files_.at(frame.adapter).writer.Write(frame.time, frame.direction, frame.data, frame.comment);
}

void Captures::Flush() {
  for (auto& [adapter, file] : files_) {
    std::string why;
    if (file.writer.Flush(&why) || file.told) continue;
    std::fprintf(notes_, "vyraim-sim: cannot write %s: %s\n", file.path.c_str(), why.c_str());
    file.told = true;
    failed_ = true;
  }
}

}  // namespace sim
