// The control device's requests over the bridge's socket: each request's
// input encoded and its answer decoded into plain fields, so that the
// command-line client, the agent and the tests build them one way.
//
// Addresses are kept as their four bytes in wire order (the first byte is
// the first part of the dotted form); ports and handles in host order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "answers/decode.h"
#include "vyraim/ctl_client.h"

namespace vyraimctl {

using answers::Bytes;
using answers::Ipv4;
using answers::Mac;
using DriverKey = std::array<uint8_t, 16>;

// ---------------------------------------------------------------------------
// Statuses
// ---------------------------------------------------------------------------

// "STATUS_BUFFER_TOO_SMALL" for the statuses the device answers with;
// nullptr for any other value.
const char* StatusName(uint32_t status);
// The name and the number, "STATUS_BUFFER_TOO_SMALL (0xC0000023)", or the
// number alone for a status without a name.
std::string StatusText(uint32_t status);
// Success and informational statuses, as the kernel counts them.
inline bool StatusOk(uint32_t status) { return static_cast<int32_t>(status) >= 0; }

inline constexpr uint32_t kStatusSuccess = 0x00000000u;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001u;
inline constexpr uint32_t kStatusBufferTooSmall = 0xC0000023u;
inline constexpr uint32_t kStatusSharingViolation = 0xC0000043u;

// What became of one request: either the bridge could not be reached or
// broke off (reached false, error says why), or the device answered with
// status. A status that is not a success may also carry error, when the
// answer's bytes could not be read.
struct Outcome {
  bool reached = false;
  uint32_t status = 0;
  std::string error;
  bool Ok() const { return reached && StatusOk(status) && error.empty(); }
};

// ---------------------------------------------------------------------------
// Decoded answers: the answers library's, which the runner shares.
// ---------------------------------------------------------------------------

using answers::AdapterInfo;
using answers::DecodeAdapterTable;
using answers::DecodeEntryAnswer;
using answers::DecodeFilterTable;
using answers::EncodeEntryQuery;
using answers::EntryAnswer;
using answers::EntryRecord;
using answers::FilterRow;
using answers::FilterTable;

// "1.1.3.3".
std::optional<std::string> DecodeVersion(const Bytes& out, std::string* why);

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

// Sends one request whose output buffer is retried larger while the device
// answers STATUS_BUFFER_TOO_SMALL: with the size it reports when that is
// larger, else twice the last, up to kMaxOutput.
Outcome CallGrowing(Client& client, uint32_t code, const Bytes& input, uint32_t firstOutputLength, Answer* answer);

Outcome GetVersion(Client& client, std::string* version);
// The key is sent and never kept or shown here.
Outcome SetKey(Client& client, const DriverKey& key);
Outcome RemoveKey(Client& client);
// Table: the bytes of a set-filter-table request (header and rows).
Outcome SetTable(Client& client, const Bytes& table);
Outcome GetTable(Client& client, FilterTable* table);
// No adapter bound is an empty list, not a failure.
Outcome GetAdapters(Client& client, std::vector<AdapterInfo>* adapters);
// Every connection record of the adapter at AdapterIp (extended: the 40-byte
// records), or those of the handles given with a search method.
Outcome GetEntries(Client& client, const Ipv4& adapterIp, bool extended, EntryAnswer* answer,
                   uint32_t method = 0, const std::vector<uint16_t>& handles = {});

// The requests that take one 32-bit value.
Outcome SetDebugFlags(Client& client, uint32_t flags);
Outcome SetIgnoreHeartbeats(Client& client, bool ignore);
Outcome SetIpv6DnsDrop(Client& client, bool drop);
Outcome SetArpFilter(Client& client, bool on);
Outcome SetTcpOptions(Client& client, bool on);

}  // namespace vyraimctl
