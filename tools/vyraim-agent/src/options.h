// The agent's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"

namespace vyagent {

struct Options {
  std::string runDirectory;
  std::string tableFile;
  std::string tunnelNetns;
  // Connections to these destination ports are reset in place of being
  // opened (host order).
  std::set<uint16_t> resetPorts;
  // The client's address, where the agent's sockets listen; without it the
  // agent takes the address of the plug-in's first adapter that has one.
  std::optional<Address> address;
};

inline constexpr const char* kUsage =
    "usage: vyraim-agent --run-dir DIR --table FILE --tunnel-netns NS [--reset-port PORT]... [--address A]\n";

// False with *Error said on a bad command line.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// A namespace name that can stand in /run/netns/NAME as one plain path
// component: letters, digits, '.', '_' and '-', not "." or "..", at most
// 64 characters.
bool PlainNetnsName(std::string_view name);

}  // namespace vyagent
