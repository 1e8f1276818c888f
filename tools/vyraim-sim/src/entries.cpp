#include "entries.h"

#include <cstring>

#include "scenario.h"
#include "shorthand.h"
#include "vyraim/control.h"

namespace sim {
namespace {

using frames::Bytes;

constexpr size_t kHeaderLength = sizeof(FILTER_ENTRY_TBL);
constexpr size_t kRecordLength = sizeof(FILTER_ENTRY);
constexpr size_t kExtendedLength = sizeof(FILTER_ENTRY_EX);
// Room for this many records when the agent lists everything.
constexpr size_t kDefaultListed = 16;
constexpr size_t kMaxHandles = 4096;

#define TBL_AT(Field) offsetof(FILTER_ENTRY_TBL, Field)
#define ENTRY_AT(Field) offsetof(FILTER_ENTRY_EX, Field)

void Put32Little(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16Network(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
uint32_t Get32Little(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(b[at + static_cast<size_t>(i)]) << (8 * i);
  return v;
}
frames::Ipv4 GetAddress(const Bytes& b, size_t at) {
  frames::Ipv4 ip;
  std::memcpy(ip.data(), &b[at], 4);
  return ip;
}

uint32_t Method(Reader& r) {
  const Json* value = r.Find("method");
  if (value == nullptr) return FILTER_ENTRY_SEARCH_ALL;
  if (value->is_string()) {
    const std::string& name = value->get_ref<const std::string&>();
    if (name == "all") return FILTER_ENTRY_SEARCH_ALL;
    if (name == "dst_port") return FILTER_ENTRY_SEARCH_DST_PORT;
    if (name == "proxy_port") return FILTER_ENTRY_SEARCH_PROXY_PORT;
  }
  const auto number = Reader::UnsignedValue(*value, UINT32_MAX);
  if (!number) r.Fail("method", "must be \"all\", \"dst_port\", \"proxy_port\" or a number");
  return static_cast<uint32_t>(*number);
}

}  // namespace

EntriesOp ParseEntries(Reader& r) {
  EntriesOp op;
  if (r.Has("adapter") == r.Has("address")) throw InputError("entries needs \"adapter\" or \"address\", not both");
  if (r.Has("adapter")) {
    op.adapter = r.String("adapter");
    if (op.adapter.empty()) r.Fail("adapter", "must not be empty");
  } else {
    op.address = frames::ParseIpv4(r.String("address"));
    if (!op.address) r.Fail("address", "must be an IPv4 address such as \"10.0.0.5\"");
  }
  op.method = Method(r);
  op.extended = r.OptBool("extended").value_or(false);
  if (const Json* handles = r.Find("handles")) {
    if (!handles->is_array() || handles->size() > kMaxHandles) {
      r.Fail("handles", "must be a list of at most 4096 handles");
    }
    for (const Json& handle : *handles) {
      const auto n = Reader::UnsignedValue(handle, UINT16_MAX);
      if (!n) r.Fail("handles", "must hold handles from 0 to 65535");
      op.handles.push_back(static_cast<uint16_t>(*n));
    }
  }
  if (auto length = r.OptUnsigned("out_len", kMaxOutLength)) op.outLength = static_cast<size_t>(*length);
  if (const Json* fill = r.Find("out_fill")) {
    const Bytes byte = ReadHex(*fill, "out_fill");
    if (byte.size() != 1) r.Fail("out_fill", "must be one byte, such as \"a5\"");
    op.outFill = byte[0];
  }
  return op;
}

uint32_t EntriesCode(const EntriesOp& op) {
  return op.extended ? IOCTL_VYRAIM_GET_FILTER_ENTRIES_EX : IOCTL_VYRAIM_GET_FILTER_ENTRIES;
}

size_t EntriesOutLength(const EntriesOp& op) {
  if (op.outLength) return *op.outLength;
  const size_t records = op.method == FILTER_ENTRY_SEARCH_ALL ? kDefaultListed : op.handles.size();
  return kHeaderLength + records * (op.extended ? kExtendedLength : kRecordLength);
}

Bytes EncodeEntryQuery(const EntriesOp& op, const frames::Ipv4& adapterIp) {
  Bytes b(kHeaderLength + kRecordLength * op.handles.size(), 0);
  Put32Little(b, TBL_AT(Length), kHeaderLength);
  std::memcpy(&b[TBL_AT(AdapterIpAddr)], adapterIp.data(), 4);
  Put32Little(b, TBL_AT(SearchMethod), op.method);
  Put32Little(b, TBL_AT(NumEntries), static_cast<uint32_t>(op.handles.size()));
  Put32Little(b, TBL_AT(EntryOffset), kHeaderLength);
  const size_t handleAt = op.method == FILTER_ENTRY_SEARCH_DST_PORT ? ENTRY_AT(DstPort) : ENTRY_AT(ProxyPort);
  for (size_t i = 0; i < op.handles.size(); i++) {
    const size_t at = kHeaderLength + i * kRecordLength;
    Put32Little(b, at + ENTRY_AT(Length), kRecordLength);
    Put16Network(b, at + handleAt, op.handles[i]);
  }
  return b;
}

EntriesAnswer DecodeEntryAnswer(const Bytes& out, bool extended) {
  EntriesAnswer answer;
  if (out.size() < kHeaderLength || Get32Little(out, TBL_AT(Length)) != kHeaderLength ||
      Get32Little(out, TBL_AT(EntryOffset)) != kHeaderLength) {
    return answer;
  }
  answer.answered = true;
  answer.adapterIp = GetAddress(out, TBL_AT(AdapterIpAddr));
  answer.method = Get32Little(out, TBL_AT(SearchMethod));
  answer.count = Get32Little(out, TBL_AT(NumEntries));
  const size_t size = extended ? kExtendedLength : kRecordLength;
  const size_t room = (out.size() - kHeaderLength) / size;
  for (size_t i = 0; i < answer.count && i < room; i++) {
    const size_t at = kHeaderLength + i * size;
    EntryRecord e;
    static_cast<answers::EntryRecord&>(e) = answers::DecodeEntryRecord(out, at, extended);
    e.flags = Get32Little(out, at + ENTRY_AT(Flags));
    e.extended = extended;
    answer.records.push_back(e);
  }
  return answer;
}

}  // namespace sim
