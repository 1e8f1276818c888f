#include "table.h"

#include <cstring>
#include <utility>

#include "agent.h"
#include "answers/show.h"
#include "frames/text.h"
#include "vyraim/control.h"

namespace sim {

namespace {

using frames::Bytes;

constexpr size_t kHeaderLength = sizeof(FILTER_TABLE_HEADER);
constexpr size_t kRowLength = sizeof(SUBNET_FILTER);
constexpr size_t kMaxRows = MAX_SUBNET_FILTERS;
constexpr size_t kMaxExcluded = MAX_EXCLUDED_ADDRESSES;

// Where each field goes: the agent's bytes are written at the layout's
// offsets, never through a cast.
#define HEADER_AT(Field) offsetof(FILTER_TABLE_HEADER, Field)
#define ROW_AT(Field) offsetof(SUBNET_FILTER, Field)


void Put16Network(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32Little(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
// An address kept as its four bytes in order (network order).
void PutAddress(Bytes& b, size_t at, const frames::Ipv4& ip) { std::memcpy(&b[at], ip.data(), 4); }
uint32_t HostOrder(const frames::Ipv4& ip) {
  return static_cast<uint32_t>(ip[0]) << 24 | static_cast<uint32_t>(ip[1]) << 16 |
         static_cast<uint32_t>(ip[2]) << 8 | ip[3];
}

frames::Ipv4 Address(Reader& r, const char* key, std::string_view text) {
  std::optional<frames::Ipv4> ip = frames::ParseIpv4(text);
  if (!ip) r.Fail(key, "must hold IPv4 addresses such as \"10.0.0.5\"");
  return *ip;
}

uint32_t Flags(Reader& r) {
  const Json* list = r.Find("flags");
  uint32_t flags = 0;
  if (list == nullptr) return flags;
  if (!list->is_array()) r.Fail("flags", "must be a list of flag names");
  for (const Json& item : *list) {
    bool known = false;
    if (item.is_string()) {
      for (const auto& [name, bit] : answers::SubnetFlagNames()) {
        if (item.get_ref<const std::string&>() == name) {
          flags |= bit;
          known = true;
        }
      }
    }
    if (!known) {
      r.Fail("flags", "must hold flag names: protocol, port, port_reject, host_port, force_tunnel, "
                      "force_passthru, exclude_passthru, exclude_reject, range, excluded_range");
    }
  }
  return flags;
}

// "first-last", each an address.
std::pair<frames::Ipv4, frames::Ipv4> Range(Reader& r, const char* key) {
  const std::string text = r.String(key);
  const size_t dash = text.find('-');
  if (dash == std::string::npos) r.Fail(key, "must be two addresses such as \"10.0.0.1-10.0.0.9\"");
  return {Address(r, key, text.substr(0, dash)), Address(r, key, text.substr(dash + 1))};
}

// One row: its destination (subnet, range, excluded_range, host or
// wildcard), protocol, port, flags and excluded addresses.
void EncodeRow(Reader& r, Bytes& out, size_t at, uint32_t options) {
  uint32_t flags = Flags(r) | options;
  const int forms = r.Has("subnet") + r.Has("range") + r.Has("excluded_range") + r.Has("host") + r.Has("wildcard");
  if (forms != 1) {
    r.Fail("subnet", "one destination is needed: \"subnet\", \"range\", \"excluded_range\", \"host\" or \"wildcard\"");
  }
  if (r.Has("subnet")) {
    const std::string text = r.String("subnet");
    const size_t slash = text.find('/');
    const std::optional<uint64_t> bits =
        slash == std::string::npos ? std::optional<uint64_t>(32) : Reader::UnsignedValue(Json(text.substr(slash + 1)), 32);
    if (!bits) r.Fail("subnet", "must be an address with a prefix length such as \"10.0.0.0/8\"");
    PutAddress(out, at + ROW_AT(DestIpSubnet), Address(r, "subnet", text.substr(0, slash)));
    const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
    // Network order, like the subnet.
    const size_t maskAt = at + ROW_AT(DestIpSubnetMask);
    out[maskAt] = static_cast<uint8_t>(mask >> 24);
    out[maskAt + 1] = static_cast<uint8_t>(mask >> 16);
    out[maskAt + 2] = static_cast<uint8_t>(mask >> 8);
    out[maskAt + 3] = static_cast<uint8_t>(mask);
  } else if (r.Has("range") || r.Has("excluded_range")) {
    const char* key = r.Has("range") ? "range" : "excluded_range";
    const auto [first, last] = Range(r, key);
    // Range rows hold their two ends in host order.
    Put32Little(out, at + ROW_AT(DestIpSubnet), HostOrder(first));
    Put32Little(out, at + ROW_AT(DestIpSubnetMask), HostOrder(last));
    flags |= r.Has("range") ? SubnetFlagRange : SubnetFlagExcludedRange;
  } else if (r.Has("host")) {
    PutAddress(out, at + ROW_AT(DestIpSubnet), Address(r, "host", r.String("host")));
    Put32Little(out, at + ROW_AT(DestIpSubnetMask), 0xFFFFFFFF);
    flags |= SubnetFlagHostPort;
  } else {
    if (r.OptBool("wildcard") != true) r.Fail("wildcard", "must be true");
    Put32Little(out, at + ROW_AT(DestIpSubnet), 0xFFFFFFFF);
    Put32Little(out, at + ROW_AT(DestIpSubnetMask), 0xFFFFFFFF);
  }
  Put32Little(out, at + ROW_AT(Flags), flags);
  out[at + ROW_AT(Protocol)] = ReadProtocol(r, "proto");
  Put16Network(out, at + ROW_AT(Port), static_cast<uint16_t>(r.OptUnsigned("port", 65535).value_or(0)));
  if (const Json* excluded = r.Find("exclude")) {
    if (!excluded->is_array() || excluded->size() > kMaxExcluded) {
      r.Fail("exclude", "must be a list of at most " + std::to_string(kMaxExcluded) + " IPv4 addresses");
    }
    Put32Little(out, at + ROW_AT(NumExcluded), static_cast<uint32_t>(excluded->size()));
    size_t slot = at + ROW_AT(ExcludedIpAddr);
    for (const Json& item : *excluded) {
      if (!item.is_string()) r.Fail("exclude", "must hold IPv4 addresses such as \"10.0.0.5\"");
      PutAddress(out, slot, Address(r, "exclude", item.get_ref<const std::string&>()));
      slot += 4;
    }
  }
  // A count given on its own goes in as it stands, even above ten.
  if (auto count = r.OptUnsigned("num_excluded", UINT32_MAX)) {
    Put32Little(out, at + ROW_AT(NumExcluded), static_cast<uint32_t>(*count));
  }
}

}  // namespace

IoctlOp ParseTable(Reader& r) {
  Bytes out(kHeaderLength, 0);
  Put32Little(out, HEADER_AT(Length), kHeaderLength);
  Put16Network(out, HEADER_AT(FilterPort), static_cast<uint16_t>(r.OptUnsigned("filter_port", 65535).value_or(0)));
  Put16Network(out, HEADER_AT(ControlPort), static_cast<uint16_t>(r.OptUnsigned("control_port", 65535).value_or(0)));
  Put16Network(out, HEADER_AT(PassthruPort),
               static_cast<uint16_t>(r.OptUnsigned("passthru_port", 65535).value_or(0)));
  Put16Network(out, HEADER_AT(TunnelPort), static_cast<uint16_t>(r.OptUnsigned("tunnel_port", 65535).value_or(0)));
  Put32Little(out, HEADER_AT(SubnetFilterOffset), kHeaderLength);
  if (auto agent = r.OptString("agent_ip")) PutAddress(out, HEADER_AT(AgentIpAddr), Address(r, "agent_ip", *agent));
  if (auto mac = r.OptString("agent_mac")) {
    std::optional<frames::Mac> parsed = frames::ParseMac(*mac);
    if (!parsed) r.Fail("agent_mac", "must be a MAC address such as \"02:00:00:00:00:01\"");
    std::memcpy(&out[HEADER_AT(AgentMacAddr)], parsed->data(), sizeof(FILTER_TABLE_HEADER::AgentMacAddr));
  }
  // The two table options travel as bits of every row.
  uint32_t options = 0;
  if (r.OptBool("reset_unknown").value_or(false)) options |= SubnetFlagResetUnknown;
  if (r.OptBool("keep_state").value_or(false)) options |= SubnetFlagKeepState;

  const Json* rows = r.Find("rows");
  const size_t count = rows ? rows->size() : 0;
  if (rows && (!rows->is_array() || count > kMaxRows)) {
    r.Fail("rows", "must be a list of at most " + std::to_string(kMaxRows) + " rows");
  }
  Put32Little(out, HEADER_AT(NumSubnetFilters), static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; i++) {
    const Json& row = (*rows)[i];
    const std::string where = "rows[" + std::to_string(i) + "]";
    if (!row.is_object()) r.Fail("rows", "must hold objects, " + where + " is not one");
    out.resize(out.size() + kRowLength, 0);
    const size_t at = kHeaderLength + i * kRowLength;
    Put32Little(out, at + ROW_AT(Length), kRowLength);
    Reader fields(row, "\"" + where + "\"", where + ".");
    EncodeRow(fields, out, at, options);
    fields.Finish();
  }
  IoctlOp op;
  op.code = IOCTL_VYRAIM_SET_FILTER_TABLE;
  op.in = std::move(out);
  return op;
}


}  // namespace sim
