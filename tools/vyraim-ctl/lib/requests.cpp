#include "vyraim/ctl_requests.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "frames/status.h"
#include "vyraim/control.h"

namespace vyraimctl {
namespace {

constexpr size_t kTableHeader = sizeof(FILTER_TABLE_HEADER);
constexpr size_t kRow = sizeof(SUBNET_FILTER);
constexpr size_t kAdapterHeader = sizeof(ADAPTER_INFO_TBL);
constexpr size_t kEntryHeader = sizeof(FILTER_ENTRY_TBL);
constexpr size_t kEntry = sizeof(FILTER_ENTRY);
constexpr size_t kEntryEx = sizeof(FILTER_ENTRY_EX);

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
Bytes U32(uint32_t value) {
  Bytes b(4, 0);
  Put32(b, 0, value);
  return b;
}

template <typename T>
std::optional<T> Fail(std::string* why, const std::string& what) {
  if (why != nullptr) *why = what;
  return std::nullopt;
}

Outcome Plain(Client& client, uint32_t code, const Bytes& input, Answer* answer) {
  Outcome outcome;
  if (!client.Call(code, input, 0, answer, &outcome.error)) return outcome;
  outcome.reached = true;
  outcome.status = answer->status;
  return outcome;
}

Outcome SetValue(Client& client, uint32_t code, uint32_t value) {
  Answer answer;
  return Plain(client, code, U32(value), &answer);
}

}  // namespace

// The one table, shared with the runner.
const char* StatusName(uint32_t status) { return frames::StatusName(status); }

std::string StatusText(uint32_t status) { return frames::StatusText(status); }

std::optional<std::string> DecodeVersion(const Bytes& out, std::string* why) {
  if (out.size() < VYRAIM_VERSION_LENGTH) return Fail<std::string>(why, "the version is shorter than its four parts");
  std::string text;
  for (size_t i = 0; i < VYRAIM_VERSION_LENGTH; i++) {
    if (i > 0) text.push_back('.');
    text.append(std::to_string(out[i]));
  }
  return text;
}

Outcome CallGrowing(Client& client, uint32_t code, const Bytes& input, uint32_t firstOutputLength, Answer* answer) {
  uint32_t length = std::min(firstOutputLength, kMaxOutput);
  for (;;) {
    Outcome outcome;
    if (!client.Call(code, input, length, answer, &outcome.error)) return outcome;
    outcome.reached = true;
    outcome.status = answer->status;
    if (answer->status != kStatusBufferTooSmall || length >= kMaxOutput) return outcome;
    // Some answers say what they need; others only that it was too little.
    const uint64_t reported = answer->information;
    const uint64_t doubled = std::max<uint64_t>(uint64_t{length} * 2, 64);
    length = static_cast<uint32_t>(std::min<uint64_t>(reported > length ? reported : doubled, kMaxOutput));
  }
}

Outcome GetVersion(Client& client, std::string* version) {
  Answer answer;
  Outcome outcome = CallGrowing(client, IOCTL_VYRAIM_GET_DRIVER_VERSION, {}, VYRAIM_VERSION_LENGTH, &answer);
  if (!outcome.Ok()) return outcome;
  if (auto text = DecodeVersion(answer.output, &outcome.error)) *version = *text;
  return outcome;
}

Outcome SetKey(Client& client, const DriverKey& key) {
  Answer answer;
  Bytes input(key.begin(), key.end());
  Outcome outcome = Plain(client, IOCTL_VYRAIM_SET_DRIVER_KEY, input, &answer);
  // No copy of the key outlives the request.
  std::fill(input.begin(), input.end(), uint8_t{0});
  return outcome;
}

Outcome RemoveKey(Client& client) {
  Answer answer;
  return Plain(client, IOCTL_VYRAIM_REMOVE_DRIVER_KEY, {}, &answer);
}

Outcome SetTable(Client& client, const Bytes& table) {
  Answer answer;
  return Plain(client, IOCTL_VYRAIM_SET_FILTER_TABLE, table, &answer);
}

Outcome GetTable(Client& client, FilterTable* table) {
  Answer answer;
  // The device reports only that a buffer was too small, so room for a
  // fair table first, then more.
  Outcome outcome = CallGrowing(client, IOCTL_VYRAIM_GET_FILTER_TABLE, {}, kTableHeader + 64 * kRow, &answer);
  if (!outcome.Ok()) return outcome;
  if (auto decoded = DecodeFilterTable(answer.output, &outcome.error)) *table = std::move(*decoded);
  return outcome;
}

Outcome GetAdapters(Client& client, std::vector<AdapterInfo>* adapters) {
  Answer answer;
  Outcome outcome = CallGrowing(client, IOCTL_VYRAIM_GET_ADAPTER_TABLE, {}, 4096, &answer);
  // With no adapter bound the device fails the request after writing the
  // bare header.
  if (outcome.reached && outcome.status == kStatusUnsuccessful && answer.information == kAdapterHeader) {
    outcome.status = kStatusSuccess;
    adapters->clear();
    return outcome;
  }
  if (!outcome.Ok()) return outcome;
  if (auto decoded = DecodeAdapterTable(answer.output, &outcome.error)) *adapters = std::move(*decoded);
  return outcome;
}

Outcome GetEntries(Client& client, const Ipv4& adapterIp, bool extended, EntryAnswer* entries, uint32_t method,
                   const std::vector<uint16_t>& handles) {
  Answer answer;
  const uint32_t code = extended ? IOCTL_VYRAIM_GET_FILTER_ENTRIES_EX : IOCTL_VYRAIM_GET_FILTER_ENTRIES;
  const size_t records = method == FILTER_ENTRY_SEARCH_ALL ? 64 : handles.size();
  const size_t first = kEntryHeader + records * (extended ? kEntryEx : kEntry);
  Outcome outcome = CallGrowing(client, code, EncodeEntryQuery(adapterIp, method, handles),
                                static_cast<uint32_t>(std::min<size_t>(first, kMaxOutput)), &answer);
  if (!outcome.Ok()) return outcome;
  if (auto decoded = DecodeEntryAnswer(answer.output, extended, &outcome.error)) *entries = std::move(*decoded);
  return outcome;
}

Outcome SetDebugFlags(Client& client, uint32_t flags) { return SetValue(client, IOCTL_VYRAIM_SET_DEBUG_FLAGS, flags); }
Outcome SetIgnoreHeartbeats(Client& client, bool ignore) {
  return SetValue(client, IOCTL_VYRAIM_SET_IGNORE_HEARTBEATS, ignore ? 1 : 0);
}
Outcome SetIpv6DnsDrop(Client& client, bool drop) { return SetValue(client, IOCTL_VYRAIM_SET_IPV6_DNS_DROP, drop ? 1 : 0); }
Outcome SetArpFilter(Client& client, bool on) { return SetValue(client, IOCTL_VYRAIM_SET_ARP_FILTER_FLAG, on ? 1 : 0); }
Outcome SetTcpOptions(Client& client, bool on) { return SetValue(client, IOCTL_VYRAIM_SET_TCP_OPTIONS, on ? 1 : 0); }

}  // namespace vyraimctl
