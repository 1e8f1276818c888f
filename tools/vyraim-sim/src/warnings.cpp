#include "warnings.h"

#include <cstdio>
#include <optional>

#include "frames/status.h"
#include "frames/text.h"
#include "vyraim/control.h"

namespace sim {
namespace {

uint32_t HostOrder(const frames::Ipv4& ip) {
  return static_cast<uint32_t>(ip[0]) << 24 | static_cast<uint32_t>(ip[1]) << 16 |
         static_cast<uint32_t>(ip[2]) << 8 | ip[3];
}

std::string Dotted(uint32_t host) {
  const frames::Ipv4 ip = {static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                           static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)};
  return frames::Ipv4Text(ip.data());
}

const std::string* Text(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The subnet compares only the masked bits of an address (and /0 matches
// nothing unless its address is 0.0.0.0), so host bits are a slip.
std::optional<std::string> HostBits(const std::string& subnet) {
  const size_t slash = subnet.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::optional<frames::Ipv4> ip = frames::ParseIpv4(subnet.substr(0, slash));
  const std::optional<uint64_t> bits = Reader::UnsignedValue(Json(subnet.substr(slash + 1)), 32);
  if (!ip || !bits) return std::nullopt;
  const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
  const uint32_t address = HostOrder(*ip);
  if ((address & ~mask) == 0) return std::nullopt;
  std::string text = "subnet ";
  text.append(subnet)
      .append(" has host bits set (")
      .append(Dotted(address & mask))
      .append(subnet.substr(slash))
      .append(" is meant?)");
  return text;
}

// A range row matches from its first end up to its last: reversed, nothing.
std::optional<std::string> Reversed(const char* key, const std::string& range) {
  const size_t dash = range.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::optional<frames::Ipv4> first = frames::ParseIpv4(range.substr(0, dash));
  const std::optional<frames::Ipv4> last = frames::ParseIpv4(range.substr(dash + 1));
  if (!first || !last || HostOrder(*first) <= HostOrder(*last)) return std::nullopt;
  std::string text = key;
  text.append(" ")
      .append(range)
      .append(" has its ends reversed and holds no address (")
      .append(range.substr(dash + 1))
      .append("-")
      .append(range.substr(0, dash))
      .append(" is meant?)");
  return text;
}

void TableWarnings(const Json& line, std::vector<std::string>& out) {
  const auto rows = line.find("rows");
  const bool noRows = rows == line.end() || !rows->is_array() || rows->empty();
  for (const char* option : {"reset_unknown", "keep_state"}) {
    const auto value = line.find(option);
    if (noRows && value != line.end() && value->is_boolean() && value->get<bool>()) {
      out.push_back(std::string(option).append(" has no row to carry it: the table options travel as bits of "
                                               "the rows, so a table without rows does not set it"));
    }
  }
  if (noRows) return;
  for (size_t i = 0; i < rows->size(); i++) {
    const Json& row = (*rows)[i];
    if (!row.is_object()) continue;
    const std::string where = "rows[" + std::to_string(i) + "]: ";
    if (const std::string* subnet = Text(row, "subnet")) {
      if (auto warning = HostBits(*subnet)) out.push_back(where + *warning);
    }
    for (const char* key : {"range", "excluded_range"}) {
      if (const std::string* range = Text(row, key)) {
        if (auto warning = Reversed(key, *range)) out.push_back(where + *warning);
      }
    }
  }
}

const char* MethodName(uint32_t method) {
  static const char* const kNames[] = {"BUFFERED", "IN_DIRECT", "OUT_DIRECT", "NEITHER"};
  return kNames[method & 3];
}

// Why the device serves no request with this code, or none when it does.
// The access bits are not looked at.
std::optional<std::string> ForeignCode(uint32_t code) {
  static const uint32_t kCodes[] = {
      IOCTL_VYRAIM_GET_ADAPTER_TABLE,     IOCTL_VYRAIM_GET_FILTER_TABLE,    IOCTL_VYRAIM_SET_FILTER_TABLE,
      IOCTL_VYRAIM_GET_DRIVER_VERSION,    IOCTL_VYRAIM_GET_FILTER_ENTRIES,  IOCTL_VYRAIM_SET_DRIVER_KEY,
      IOCTL_VYRAIM_REMOVE_DRIVER_KEY,     IOCTL_VYRAIM_SET_TCP_OPTIONS,     IOCTL_VYRAIM_SET_DEBUG_FLAGS,
      IOCTL_VYRAIM_SET_ARP_FILTER_FLAG,   IOCTL_VYRAIM_SET_VIP_SPECIAL,     IOCTL_VYRAIM_SET_MAC_COMPARE,
      IOCTL_VYRAIM_GET_FILTER_ENTRIES_EX, IOCTL_VYRAIM_SET_IGNORE_HEARTBEATS, IOCTL_VYRAIM_SET_IPV6_DNS_DROP,
  };
  const uint32_t type = code >> 16;
  const uint32_t function = (code >> 2) & 0xFFF;
  const uint32_t method = code & 3;
  char text[96];
  if (type != 0xDADA) {
    std::snprintf(text, sizeof text, "its device type is 0x%04X, not 0xDADA", type);
    return text;
  }
  if (function < 0x800 || function > 0x80F) {
    std::snprintf(text, sizeof text, "function 0x%03X is outside 0x800-0x80F", function);
    return text;
  }
  std::string methods;
  for (uint32_t known : kCodes) {
    if (((known >> 2) & 0xFFF) != function) continue;
    if (known == (code & ~0xC000u)) return std::nullopt;
    std::snprintf(text, sizeof text, "%u (%s)", known & 3, MethodName(known));
    methods.append(methods.empty() ? "" : " or ").append(text);
  }
  std::snprintf(text, sizeof text, "function 0x%03X ", function);
  if (methods.empty()) return std::string(text).append("has no request");
  std::snprintf(text, sizeof text, "function 0x%03X takes method ", function);
  std::string why = text;
  std::snprintf(text, sizeof text, ", not %u (%s)", method, MethodName(method));
  return why.append(methods).append(text);
}

void IoctlWarnings(const Json& line, std::vector<std::string>& out) {
  const auto code = line.find("code");
  if (code == line.end()) return;
  const std::optional<uint64_t> value = Reader::UnsignedValue(*code, UINT32_MAX);
  if (!value) return;
  if (auto why = ForeignCode(static_cast<uint32_t>(*value))) {
    out.push_back(std::string("ioctl code ").append(frames::Hex32(static_cast<uint32_t>(*value))).append(" is none of the device's: ").append(*why));
  }
}

// Count 0 takes an aim away, so a count of calls to let through first aims
// at nothing.
void FailWarnings(const Json& line, std::vector<std::string>& out) {
  const auto count = line.find("count");
  const auto after = line.find("after");
  if (count == line.end() || after == line.end()) return;
  const std::optional<uint64_t> n = Reader::UnsignedValue(*count, UINT32_MAX);
  const std::optional<uint64_t> skip = Reader::UnsignedValue(*after, UINT32_MAX);
  if (n && *n == 0 && skip && *skip != 0) {
    out.push_back("after " + std::to_string(*skip) + " aims at nothing: count 0 takes the aim away");
  }
}

}  // namespace

std::vector<std::string> Warnings(const Json& line) {
  std::vector<std::string> out;
  const std::string* op = line.is_object() ? Text(line, "op") : nullptr;
  if (op && *op == "table") TableWarnings(line, out);
  if (op && *op == "ioctl") IoctlWarnings(line, out);
  if (op && *op == "fail") FailWarnings(line, out);
  return out;
}

}  // namespace sim
