// The "show" op: the plug-in's state as a person reads it, from the answers
// of its own queries (the filter table, the adapter table, an adapter's
// entries) and from the counters of its adapter records, made into one
// event: lines for the summary and fields for JSON.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/text.h"
#include "reader.h"
#include "scenario.h"

namespace sim {

ShowOp ParseShow(Reader& r);

struct ShowEvent {
  const char* what = "";
  // The summary's lines, each with its adapter column ("" for none); the
  // first is the title, the rest are indented under it.
  std::vector<std::pair<std::string, std::string>> lines;
  // The JSON event's fields after "what".
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
};

// From a query's status and output.
ShowEvent ShowTable(uint32_t status, const frames::Bytes& out);
ShowEvent ShowAdapters(uint32_t status, uint64_t information, const frames::Bytes& out);
// The 40-byte records of every entry; Adapter is the name the line gave
// ("" when it gave an address).
ShowEvent ShowEntries(const std::string& adapter, const frames::Ipv4& address, uint32_t status,
                      const frames::Bytes& out);

// What one adapter has counted, as the plug-in keeps it.
struct AdapterCounters {
  std::string adapter;
  uint32_t processed = 0, rejected = 0, passed = 0;
  uint32_t packetAllocFailures = 0, bufferAllocFailures = 0;
  uint32_t descriptorsFree = 0;
};
ShowEvent ShowCounters(uint32_t copiesMade, const std::vector<AdapterCounters>& adapters);

}  // namespace sim
