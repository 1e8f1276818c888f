// Reads back a capture file that the runner wrote: each frame's time as
// libpcap gives it at nanosecond precision, and the direction and comment
// that a walk over the file's blocks finds beside it.
#pragma once

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <fstream>
#include <string>
#include <vector>

#include "frames/text.h"

namespace sim_test {

struct Captured {
  int64_t seconds;
  uint32_t nanoseconds;
  frames::Bytes data;
  bool operator==(const Captured&) const = default;
};

// epb_flags' direction bits.
enum class Direction { None = 0, Inbound = 1, Outbound = 2 };

struct Recorded {
  Captured frame;
  uint32_t interface = 0;
  Direction direction = Direction::None;
  std::string comment;
};

inline uint32_t Le(const std::string& bytes, size_t at, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; i--) value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

// The packets of a little-endian pcapng file, with their interface, flags,
// comment and stamp in the interface's units.
struct Walked {
  std::vector<Recorded> records;
  std::vector<uint64_t> stamps;
  std::vector<uint8_t> resolutions;  // if_tsresol per interface
};

inline Walked Walk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string file(std::istreambuf_iterator<char>(in), {});
  Walked walked;
  for (size_t at = 0; at < file.size();) {
    if (at + 12 > file.size()) {
      ADD_FAILURE() << path << ": a block header cut short at " << at;
      break;
    }
    const uint32_t type = Le(file, at, 4);
    const uint32_t length = Le(file, at + 4, 4);
    if (length < 12 || length % 4 || length > file.size() - at || Le(file, at + length - 4, 4) != length) {
      ADD_FAILURE() << path << ": a bad block length " << length << " at " << at;
      break;
    }
    size_t options = at + length - 4;  // where the options begin, none by default
    Recorded record;
    if (type == 0x0A0D0D0A) {
      EXPECT_EQ(Le(file, at + 8, 4), 0x1A2B3C4Du) << "byte order";
      options = at + 24;
    } else if (type == 1) {
      EXPECT_EQ(Le(file, at + 8, 2), 1u) << "link type";
      walked.resolutions.push_back(6);
      options = at + 16;
    } else if (type == 6) {
      record.interface = Le(file, at + 8, 4);
      walked.stamps.push_back(uint64_t{Le(file, at + 12, 4)} << 32 | Le(file, at + 16, 4));
      const uint32_t captured = Le(file, at + 20, 4);
      EXPECT_EQ(Le(file, at + 24, 4), captured);
      record.frame.data.assign(file.begin() + static_cast<long>(at + 28),
                               file.begin() + static_cast<long>(at + 28 + captured));
      options = at + 28 + (captured + 3) / 4 * 4;
    }
    for (size_t o = options; o + 4 <= at + length - 4;) {
      const uint32_t code = Le(file, o, 2);
      const uint32_t size = Le(file, o + 2, 2);
      const std::string value = file.substr(o + 4, size);
      if (code == 0) break;
      if (type == 1 && code == 9) walked.resolutions.back() = static_cast<uint8_t>(value.at(0));
      if (type == 6 && code == 1) record.comment = value;
      if (type == 6 && code == 2) record.direction = static_cast<Direction>(Le(value, 0, 4) & 3);
      o += 4 + (size + 3) / 4 * 4;
    }
    if (type == 6) walked.records.push_back(std::move(record));
    at += length;
  }
  return walked;
}

// Every frame of the file. Libpcap's stamps must be the file's own, read
// in the interface's units.
inline std::vector<Recorded> ReadBack(const std::string& path) {
  Walked walked = Walk(path);
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* file = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
  EXPECT_NE(file, nullptr) << path << ": " << error;
  if (!file) return {};
  EXPECT_EQ(pcap_datalink(file), DLT_EN10MB);
  pcap_pkthdr* header;
  const u_char* data;
  for (size_t i = 0; pcap_next_ex(file, &header, &data) == 1; i++) {
    EXPECT_EQ(header->caplen, header->len);
    if (i >= walked.records.size()) {
      ADD_FAILURE() << path << ": libpcap reads more frames than the blocks hold";
      break;
    }
    Recorded& record = walked.records[i];
    record.frame.seconds = header->ts.tv_sec;
    record.frame.nanoseconds = static_cast<uint32_t>(header->ts.tv_usec);
    EXPECT_EQ(record.frame.data, frames::Bytes(data, data + header->caplen)) << "frame " << i + 1;
    uint64_t perSecond = 1;
    for (int d = 0; d < walked.resolutions.at(record.interface); d++) perSecond *= 10;
    const uint64_t stamp = walked.stamps[i];
    EXPECT_EQ(static_cast<uint64_t>(record.frame.seconds), stamp / perSecond) << "frame " << i + 1;
    EXPECT_EQ(record.frame.nanoseconds, stamp % perSecond * (1'000'000'000 / perSecond)) << "frame " << i + 1;
  }
  pcap_close(file);
  return walked.records;
}

// The frames whose comment says they were of Kind ("send", "receive",
// "up", "wire"): "line N KIND...".
inline std::vector<Captured> Of(const std::vector<Recorded>& records, const std::string& kind) {
  std::vector<Captured> frames;
  for (const Recorded& r : records) {
    const size_t word = r.comment.find(' ', r.comment.find(' ') + 1) + 1;
    if (r.comment.compare(word, kind.size(), kind) == 0 &&
        (r.comment.size() == word + kind.size() || r.comment[word + kind.size()] == ' ' ||
         r.comment[word + kind.size()] == ':')) {
      frames.push_back(r.frame);
    }
  }
  return frames;
}

}  // namespace sim_test
