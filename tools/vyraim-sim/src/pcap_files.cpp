#include "pcap_files.h"

#include <pcap/pcap.h>

namespace sim {

std::optional<std::vector<CapturedFrame>> ReadCapture(const std::string& path, std::string* why) {
  char error[PCAP_ERRBUF_SIZE] = "";
  // Nanoseconds whatever the file holds, so that no precision is lost.
  pcap_t* file = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
  if (!file) {
    *why = error;
    return std::nullopt;
  }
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
    frame.nanoseconds = static_cast<int64_t>(header->ts.tv_sec) * 1'000'000'000 + header->ts.tv_usec;
    frame.data.assign(data, data + header->caplen);
    frames.push_back(std::move(frame));
  }
  pcap_close(file);
  return frames;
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
    return "adapter \"" + adapter + "\" would write the capture files of \"" + other->second + "\"";
  }
  Files& files = files_[adapter];
  std::string why;
  const std::string base = dir_ + "/" + stem;
  for (auto [writer, suffix] : {std::pair{&files.sent, "-sent.pcap"}, std::pair{&files.up, "-up.pcap"},
                                std::pair{&files.wire, "-wire.pcap"}}) {
    if (!writer->Open(base + suffix, &why)) {
      files_.erase(adapter);
      return "cannot write " + base + suffix + ": " + why;
    }
  }
  stems_[stem] = adapter;
  return "";
}

void Captures::Write(const std::string& adapter, Kind kind, int64_t time, const frames::Bytes& frame) {
  auto it = files_.find(adapter);
  if (it == files_.end()) return;
  PcapWriter& writer = kind == Sent ? it->second.sent : kind == Up ? it->second.up : it->second.wire;
  writer.Write(time, frame);
}

void Captures::Flush() {
  for (auto& [adapter, files] : files_) {
    files.sent.Flush();
    files.up.Flush();
    files.wire.Flush();
  }
}

}  // namespace sim
