// Reads back a capture file that the runner wrote: each frame with its
// time in microseconds.
#pragma once

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>
#include <vector>

#include "frames/text.h"

namespace sim_test {

struct Captured {
  int64_t microseconds;
  frames::Bytes data;
  bool operator==(const Captured&) const = default;
};

inline std::vector<Captured> ReadBack(const std::string& path) {
  char error[PCAP_ERRBUF_SIZE];
  pcap_t* file = pcap_open_offline(path.c_str(), error);
  EXPECT_NE(file, nullptr) << path << ": " << error;
  std::vector<Captured> frames;
  if (!file) return frames;
  EXPECT_EQ(pcap_datalink(file), DLT_EN10MB);
  pcap_pkthdr* header;
  const u_char* data;
  while (pcap_next_ex(file, &header, &data) == 1) {
    EXPECT_EQ(header->caplen, header->len);
    frames.push_back({header->ts.tv_sec * 1'000'000LL + header->ts.tv_usec, {data, data + header->caplen}});
  }
  pcap_close(file);
  return frames;
}

}  // namespace sim_test
