#include "answers/show.h"

#include <cstdio>

#include "frames/text.h"
#include "vyraim/control.h"

namespace answers {
namespace {

using Json = nlohmann::json;

const std::pair<const char*, uint32_t> kFlagNames[] = {
    {"protocol", SubnetFlagProtocol},
    {"port", SubnetFlagPort},
    {"port_reject", SubnetFlagPortReject},
    {"host_port", SubnetFlagHostPort},
    {"force_tunnel", SubnetFlagForceTunnel},
    {"force_passthru", SubnetFlagForcePassthru},
    {"exclude_passthru", SubnetFlagExcludePassthru},
    {"exclude_reject", SubnetFlagExcludeReject},
    {"range", SubnetFlagRange},
    {"excluded_range", SubnetFlagExcludedRange},
};

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

std::string Address(const Ipv4& ip) { return frames::Ipv4Text(ip.data()); }
std::string MacText(const Mac& mac) { return frames::MacText(mac.data()); }

Json ProtocolJson(uint8_t protocol) {
  switch (protocol) {
    case 6: return "tcp";
    case 17: return "udp";
    case 1: return "icmp";
    default: return protocol;
  }
}
std::string ProtocolText(uint8_t protocol) {
  const Json name = ProtocolJson(protocol);
  return name.is_string() ? name.get<std::string>() : std::to_string(protocol);
}

// Flag names, the ones the row's form already says left out; bits without
// a name as hex.
std::vector<std::string> FlagNames(uint32_t flags) {
  std::vector<std::string> names;
  for (const auto& [name, bit] : SubnetFlagNames()) {
    if ((flags & bit) != 0) {
      names.emplace_back(name);
      flags &= ~bit;
    }
  }
  if (flags != 0) names.push_back(Hex32(flags));
  return names;
}

// The prefix length of a contiguous mask.
std::optional<int> PrefixLength(const Ipv4& mask) {
  const uint32_t m = static_cast<uint32_t>(mask[0]) << 24 | static_cast<uint32_t>(mask[1]) << 16 |
                     static_cast<uint32_t>(mask[2]) << 8 | mask[3];
  int bits = 0;
  while (bits < 32 && (m & (0x80000000u >> bits)) != 0) bits++;
  const uint32_t expected = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  if (m != expected) return std::nullopt;
  return bits;
}

constexpr Ipv4 kAllOnes = {255, 255, 255, 255};

// One row's destination in the runner's form, and the flags that form
// does not already imply.
std::pair<Json, uint32_t> Destination(const FilterRow& row) {
  Json d = Json::object();
  uint32_t flags = row.flags;
  const std::string range = Address(row.destination).append("-").append(Address(row.mask));
  if ((row.flags & SubnetFlagRange) != 0) {
    d["range"] = range;
    flags &= ~static_cast<uint32_t>(SubnetFlagRange);
  } else if ((row.flags & SubnetFlagExcludedRange) != 0) {
    d["excluded_range"] = range;
    flags &= ~static_cast<uint32_t>(SubnetFlagExcludedRange);
  } else if ((row.flags & SubnetFlagHostPort) != 0 && row.mask == kAllOnes) {
    d["host"] = Address(row.destination);
    flags &= ~static_cast<uint32_t>(SubnetFlagHostPort);
  } else if (row.destination == kAllOnes && row.mask == kAllOnes) {
    d["wildcard"] = true;
  } else if (auto bits = PrefixLength(row.mask)) {
    d["subnet"] = Address(row.destination).append("/").append(std::to_string(*bits));
  } else {
    // A mask with holes has no prefix form: both as they are.
    d["subnet"] = Address(row.destination);
    d["mask"] = Address(row.mask);
  }
  return {d, flags};
}

}  // namespace

std::span<const std::pair<const char*, uint32_t>> SubnetFlagNames() { return kFlagNames; }

std::string Printable(const std::string& text) {
  std::string safe;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      safe.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      safe.append(escaped);
    }
  }
  return safe;
}

Json TableJson(const FilterTable& table) {
  Json rows = Json::array();
  for (const FilterRow& row : table.rows) {
    auto [object, flags] = Destination(row);
    object["proto"] = ProtocolJson(row.protocol);
    object["port"] = row.port;
    object["flags"] = FlagNames(flags);
    if (!row.excluded.empty()) {
      Json excluded = Json::array();
      for (const Ipv4& ip : row.excluded) excluded.push_back(Address(ip));
      object["exclude"] = excluded;
    }
    rows.push_back(object);
  }
  return Json{{"filter_port", table.filterPort},   {"control_port", table.controlPort},
              {"passthru_port", table.passthruPort}, {"tunnel_port", table.tunnelPort},
              {"agent_ip", Address(table.agentIp)}, {"agent_mac", MacText(table.agentMac)},
              {"rows", rows}};
}

std::string TableText(const FilterTable& table) {
  std::string text = std::string("filter port ").append(std::to_string(table.filterPort));
  text.append(" control port ").append(std::to_string(table.controlPort));
  text.append(" passthru port ").append(std::to_string(table.passthruPort));
  text.append(" tunnel port ").append(std::to_string(table.tunnelPort)).append("\n");
  text.append("agent ").append(Address(table.agentIp)).append(" lladdr ").append(MacText(table.agentMac)).append("\n");
  text.append(std::to_string(table.rows.size())).append(table.rows.size() == 1 ? " row\n" : " rows\n");
  for (size_t i = 0; i < table.rows.size(); i++) {
    const FilterRow& row = table.rows[i];
    const auto [destination, flags] = Destination(row);
    text.append("  ").append(std::to_string(i)).append(":");
    for (const auto& [key, value] : destination.items()) {
      text.append(" ").append(key == "excluded_range" ? "excluded-range" : key);
      if (!value.is_boolean()) text.append(" ").append(value.get<std::string>());
    }
    text.append(" proto ").append(ProtocolText(row.protocol)).append(" port ").append(std::to_string(row.port));
    const std::vector<std::string> names = FlagNames(flags);
    if (!names.empty()) {
      text.append(" flags");
      for (const std::string& name : names) text.append(" ").append(name);
    }
    if (!row.excluded.empty()) {
      text.append(" exclude");
      for (const Ipv4& ip : row.excluded) text.append(" ").append(Address(ip));
    }
    text.append("\n");
  }
  return text;
}

Json AdapterJson(const AdapterInfo& adapter) {
  return Json{{"name", adapter.name}, {"description", adapter.description}, {"mac", MacText(adapter.mac)},
              {"ip", Address(adapter.ip)}};
}

std::string AdapterText(const AdapterInfo& adapter) {
  std::string text = Printable(adapter.name).append(": lladdr ").append(MacText(adapter.mac));
  text.append(" inet ").append(Address(adapter.ip));
  if (!adapter.description.empty()) text.append(" \"").append(Printable(adapter.description)).append("\"");
  return text;
}

Json EntryJson(const EntryRecord& e) {
  return Json{{"proto", ProtocolJson(e.protocol)},
              {"src", Address(e.src)},
              {"src_port", e.srcPort},
              {"dst", Address(e.dst)},
              {"dst_port", e.dstPort},
              {"handle", e.proxyPort},
              {"sic_ip", Address(e.sicIp)},
              {"sic_port", e.sicPort},
              {"sic_local_port", e.sicLocalSvrPort},
              {"close_state", e.closeState}};
}

std::string EntryText(const EntryRecord& e) {
  std::string text = ProtocolText(e.protocol);
  text.append(" ").append(Address(e.src)).append(":").append(std::to_string(e.srcPort));
  text.append(" > ").append(Address(e.dst)).append(":").append(std::to_string(e.dstPort));
  text.append(" handle ").append(std::to_string(e.proxyPort));
  if (e.sicIp != Ipv4{} || e.sicPort != 0) {
    text.append(" sic ").append(Address(e.sicIp)).append(":").append(std::to_string(e.sicPort));
    text.append(" local ").append(std::to_string(e.sicLocalSvrPort));
  }
  text.append(" close-state ").append(std::to_string(e.closeState));
  return text;
}

}  // namespace answers
