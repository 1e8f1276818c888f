#include "options.h"

#include <charconv>

#include "frames/text.h"

namespace vyagent {

bool PlainNetnsName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) {
      *error = std::string("unknown or incomplete option: ").append(flag);
      return false;
    }
    const std::string& value = args[++i];
    if (flag == "--run-dir") {
      options->runDirectory = value;
    } else if (flag == "--table") {
      options->tableFile = value;
    } else if (flag == "--tunnel-netns") {
      if (!PlainNetnsName(value)) {
        *error = std::string("--tunnel-netns takes a plain namespace name, not ").append(value);
        return false;
      }
      options->tunnelNetns = value;
    } else if (flag == "--reset-port") {
      unsigned port = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535) {
        *error = std::string("--reset-port takes a port from 1 to 65535, not ").append(value);
        return false;
      }
      options->resetPorts.insert(static_cast<uint16_t>(port));
    } else if (flag == "--address") {
      const std::optional<frames::Ipv4> ip = frames::ParseIpv4(value);
      if (!ip) {
        *error = std::string("--address takes an IPv4 address, not ").append(value);
        return false;
      }
      options->address = static_cast<Address>((*ip)[0]) << 24 | static_cast<Address>((*ip)[1]) << 16 |
                         static_cast<Address>((*ip)[2]) << 8 | (*ip)[3];
    } else {
      *error = std::string("unknown option: ").append(flag);
      return false;
    }
  }
  if (options->runDirectory.empty() || options->tableFile.empty() || options->tunnelNetns.empty()) {
    *error = "--run-dir, --table and --tunnel-netns are needed";
    return false;
  }
  return true;
}

}  // namespace vyagent
