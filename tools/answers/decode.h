// The answers of the control device's queries (adapter table, filter table,
// entry query) read into plain fields, and the entry query's input made.
//
// Addresses are kept as their four bytes in wire order (the first byte is
// the first part of the dotted form); ports and handles in host order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace answers {

using Bytes = std::vector<uint8_t>;
using Ipv4 = std::array<uint8_t, 4>;
using Mac = std::array<uint8_t, 6>;

// One row of the filter table as stored.
struct FilterRow {
  uint32_t flags = 0;     // SubnetFlag*, the table options taken out
  uint8_t protocol = 0;
  uint16_t port = 0;
  // A subnet row: the subnet and its mask. A range row (SubnetFlagRange or
  // SubnetFlagExcludedRange): its first and last address.
  Ipv4 destination{};
  Ipv4 mask{};
  uint32_t numExcluded = 0;    // as stored
  std::vector<Ipv4> excluded;  // the addresses in use, at most ten
  bool IsRange() const;
};

struct FilterTable {
  uint16_t filterPort = 0;
  uint16_t controlPort = 0;
  uint16_t passthruPort = 0;
  uint16_t tunnelPort = 0;
  Ipv4 agentIp{};
  Mac agentMac{};
  std::vector<FilterRow> rows;
};

struct AdapterInfo {
  std::string name;         // the adapter's MAC name
  std::string description;
  Mac mac{};
  Ipv4 ip{};
};

// One connection record of the entry query.
struct EntryRecord {
  bool found = false;  // FILTER_ENTRY_FOUND
  uint8_t protocol = 0;
  Ipv4 src{};
  Ipv4 dst{};
  uint16_t proxyPort = 0;  // the connection's handle
  uint16_t dstPort = 0;
  uint16_t srcPort = 0;
  // The 40-byte form's, when every entry is listed.
  Ipv4 sicIp{};
  uint16_t sicPort = 0;
  uint16_t sicLocalSvrPort = 0;
  uint16_t closeState = 0;
};

struct EntryAnswer {
  Ipv4 adapterIp{};
  uint32_t method = 0;
  std::vector<EntryRecord> records;
};

// Each decoder reads only the bytes it is given and says why when they do
// not hold a whole answer.
std::optional<FilterTable> DecodeFilterTable(const Bytes& out, std::string* why);
std::optional<std::vector<AdapterInfo>> DecodeAdapterTable(const Bytes& out, std::string* why);
std::optional<EntryAnswer> DecodeEntryAnswer(const Bytes& out, bool extended, std::string* why);
// The record at At of an entry answer, whose 28 bytes (40 when Extended)
// Out must hold.
EntryRecord DecodeEntryRecord(const Bytes& out, size_t at, bool extended);

// The entry query of one adapter: method FILTER_ENTRY_SEARCH_ALL with no
// handles, or a search method with a query record per handle.
Bytes EncodeEntryQuery(const Ipv4& adapterIp, uint32_t method, const std::vector<uint16_t>& handles);

}  // namespace answers
