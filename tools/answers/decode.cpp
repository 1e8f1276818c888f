#include "answers/decode.h"

#include <algorithm>
#include <cstddef>

#include "vyraim/control.h"

namespace answers {
namespace {

constexpr size_t kTableHeader = sizeof(FILTER_TABLE_HEADER);
constexpr size_t kRow = sizeof(SUBNET_FILTER);
constexpr size_t kAdapterHeader = sizeof(ADAPTER_INFO_TBL);
constexpr size_t kAdapterFixed = sizeof(ADAPTER_INFO);
constexpr size_t kEntryHeader = sizeof(FILTER_ENTRY_TBL);
constexpr size_t kEntry = sizeof(FILTER_ENTRY);
constexpr size_t kEntryEx = sizeof(FILTER_ENTRY_EX);

// Fields are read and written at the layout's offsets, never through a cast.
#define TABLE_AT(Field) offsetof(FILTER_TABLE_HEADER, Field)
#define ROW_AT(Field) offsetof(SUBNET_FILTER, Field)
#define ADAPTERS_AT(Field) offsetof(ADAPTER_INFO_TBL, Field)
#define ADAPTER_AT(Field) offsetof(ADAPTER_INFO, Field)
#define QUERY_AT(Field) offsetof(FILTER_ENTRY_TBL, Field)
#define ENTRY_AT(Field) offsetof(FILTER_ENTRY_EX, Field)

uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint16_t Get16Network(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
Ipv4 GetAddress(const Bytes& b, size_t at) { return {b[at], b[at + 1], b[at + 2], b[at + 3]}; }
// A range row's ends are host-order numbers: the last byte is the first part.
Ipv4 GetHostOrderAddress(const Bytes& b, size_t at) { return {b[at + 3], b[at + 2], b[at + 1], b[at]}; }

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16Network(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

template <typename T>
std::optional<T> Fail(std::string* why, const std::string& what) {
  if (why != nullptr) *why = what;
  return std::nullopt;
}

// A name of the adapter record: its characters, then the two zero bytes.
bool ReadName(const Bytes& out, size_t record, size_t recordLength, size_t offset, size_t length, std::string* name) {
  if (length < ADAPTER_INFO_NAME_TERMINATOR || offset > recordLength || length > recordLength - offset) return false;
  const size_t at = record + offset;
  name->assign(reinterpret_cast<const char*>(&out[at]), length - ADAPTER_INFO_NAME_TERMINATOR);
  return true;
}

}  // namespace

bool FilterRow::IsRange() const { return (flags & (SubnetFlagRange | SubnetFlagExcludedRange)) != 0; }

std::optional<FilterTable> DecodeFilterTable(const Bytes& out, std::string* why) {
  if (out.size() < kTableHeader) return Fail<FilterTable>(why, "the filter table is shorter than its header");
  const uint32_t count = Get32(out, TABLE_AT(NumSubnetFilters));
  const uint32_t offset = Get32(out, TABLE_AT(SubnetFilterOffset));
  if (count > MAX_SUBNET_FILTERS) return Fail<FilterTable>(why, "the filter table has more rows than a table may");
  if (offset < kTableHeader || offset > out.size() || (out.size() - offset) / kRow < count) {
    return Fail<FilterTable>(why, "the filter table's rows run past its end");
  }
  FilterTable table;
  table.filterPort = Get16Network(out, TABLE_AT(FilterPort));
  table.controlPort = Get16Network(out, TABLE_AT(ControlPort));
  table.passthruPort = Get16Network(out, TABLE_AT(PassthruPort));
  table.tunnelPort = Get16Network(out, TABLE_AT(TunnelPort));
  table.agentIp = GetAddress(out, TABLE_AT(AgentIpAddr));
  std::copy_n(&out[TABLE_AT(AgentMacAddr)], table.agentMac.size(), table.agentMac.begin());
  for (uint32_t i = 0; i < count; i++) {
    const size_t at = offset + i * kRow;
    FilterRow row;
    row.flags = Get32(out, at + ROW_AT(Flags));
    row.protocol = out[at + ROW_AT(Protocol)];
    row.port = Get16Network(out, at + ROW_AT(Port));
    if (row.IsRange()) {
      row.destination = GetHostOrderAddress(out, at + ROW_AT(DestIpSubnet));
      row.mask = GetHostOrderAddress(out, at + ROW_AT(DestIpSubnetMask));
    } else {
      row.destination = GetAddress(out, at + ROW_AT(DestIpSubnet));
      row.mask = GetAddress(out, at + ROW_AT(DestIpSubnetMask));
    }
    row.numExcluded = Get32(out, at + ROW_AT(NumExcluded));
    const uint32_t used = std::min<uint32_t>(row.numExcluded, MAX_EXCLUDED_ADDRESSES);
    for (uint32_t e = 0; e < used; e++) row.excluded.push_back(GetAddress(out, at + ROW_AT(ExcludedIpAddr) + 4 * e));
    table.rows.push_back(std::move(row));
  }
  return table;
}

std::optional<std::vector<AdapterInfo>> DecodeAdapterTable(const Bytes& out, std::string* why) {
  using Result = std::vector<AdapterInfo>;
  if (out.size() < kAdapterHeader) return Fail<Result>(why, "the adapter table is shorter than its header");
  const uint32_t count = Get32(out, ADAPTERS_AT(NumAdapters));
  size_t at = Get32(out, ADAPTERS_AT(AdapterOffset));
  if (at < kAdapterHeader) return Fail<Result>(why, "the adapter table's first record overlaps its header");
  Result adapters;
  for (uint32_t i = 0; i < count; i++) {
    const std::string which = std::string("adapter record ").append(std::to_string(i));
    if (at > out.size() || out.size() - at < kAdapterFixed) return Fail<Result>(why, which + " runs past the end");
    const size_t length = Get32(out, at + ADAPTER_AT(Length));
    if (length < kAdapterFixed || length > out.size() - at) return Fail<Result>(why, which + " has a bad length");
    AdapterInfo info;
    std::copy_n(&out[at + ADAPTER_AT(MacAddress)], info.mac.size(), info.mac.begin());
    info.ip = GetAddress(out, at + ADAPTER_AT(IpAddr));
    if (!ReadName(out, at, length, Get32(out, at + ADAPTER_AT(MacNameOffset)), Get32(out, at + ADAPTER_AT(MacNameLength)),
                  &info.name) ||
        !ReadName(out, at, length, Get32(out, at + ADAPTER_AT(DescriptionOffset)),
                  Get32(out, at + ADAPTER_AT(DescriptionLength)), &info.description)) {
      return Fail<Result>(why, which + " has a name outside it");
    }
    adapters.push_back(std::move(info));
    at += length;
  }
  return adapters;
}

EntryRecord DecodeEntryRecord(const Bytes& out, size_t at, bool extended) {
  EntryRecord e;
  e.found = (Get32(out, at + ENTRY_AT(Flags)) & FILTER_ENTRY_FOUND) != 0;
  e.protocol = out[at + ENTRY_AT(Protocol)];
  e.src = GetAddress(out, at + ENTRY_AT(SrcIpAddr));
  e.dst = GetAddress(out, at + ENTRY_AT(DstIpAddr));
  e.proxyPort = Get16Network(out, at + ENTRY_AT(ProxyPort));
  e.dstPort = Get16Network(out, at + ENTRY_AT(DstPort));
  e.srcPort = Get16Network(out, at + ENTRY_AT(SrcPort));
  if (extended) {
    e.sicIp = GetAddress(out, at + ENTRY_AT(SIC_IP));
    e.sicPort = Get16Network(out, at + ENTRY_AT(SIC_PORT));
    e.sicLocalSvrPort = Get16Network(out, at + ENTRY_AT(SIC_LocalSvrPort));
    e.closeState = Get16(out, at + ENTRY_AT(CloseState));
  }
  return e;
}

std::optional<EntryAnswer> DecodeEntryAnswer(const Bytes& out, bool extended, std::string* why) {
  if (out.size() < kEntryHeader) return Fail<EntryAnswer>(why, "the entry answer is shorter than its header");
  const uint32_t offset = Get32(out, QUERY_AT(EntryOffset));
  const uint32_t count = Get32(out, QUERY_AT(NumEntries));
  const size_t size = extended ? kEntryEx : kEntry;
  if (offset < kEntryHeader || offset > out.size() || (out.size() - offset) / size < count) {
    return Fail<EntryAnswer>(why, "the entry answer's records run past its end");
  }
  EntryAnswer answer;
  answer.adapterIp = GetAddress(out, QUERY_AT(AdapterIpAddr));
  answer.method = Get32(out, QUERY_AT(SearchMethod));
  for (uint32_t i = 0; i < count; i++) {
    answer.records.push_back(DecodeEntryRecord(out, offset + i * size, extended));
  }
  return answer;
}

Bytes EncodeEntryQuery(const Ipv4& adapterIp, uint32_t method, const std::vector<uint16_t>& handles) {
  Bytes b(kEntryHeader + kEntry * handles.size(), 0);
  Put32(b, QUERY_AT(Length), kEntryHeader);
  std::copy(adapterIp.begin(), adapterIp.end(), &b[QUERY_AT(AdapterIpAddr)]);
  Put32(b, QUERY_AT(SearchMethod), method);
  Put32(b, QUERY_AT(NumEntries), static_cast<uint32_t>(handles.size()));
  Put32(b, QUERY_AT(EntryOffset), kEntryHeader);
  const size_t handleAt = method == FILTER_ENTRY_SEARCH_DST_PORT ? ENTRY_AT(DstPort) : ENTRY_AT(ProxyPort);
  for (size_t i = 0; i < handles.size(); i++) {
    const size_t at = kEntryHeader + i * kEntry;
    Put32(b, at + ENTRY_AT(Length), kEntry);
    Put16Network(b, at + handleAt, handles[i]);
  }
  return b;
}

}  // namespace answers
