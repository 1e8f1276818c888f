// The agent's TunnelPort datagrams: UDP between the agent's address and the
// adapter on TunnelPort, whose payload is an 8-byte tunnel header and then
// an inner IPv4 packet (the plug-in wraps tunnelled ICMP this way, and the
// agent sends packets back the same way). Read for the output, built for
// the agent op.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "frames/decode.h"

namespace sim {

// What the output needs of the table the plug-in holds; zeros when it has
// none.
struct AgentView {
  uint16_t controlPort = 0;  // host order
  uint16_t tunnelPort = 0;   // host order
  frames::Ipv4 ip{};
};

constexpr size_t kTunnelHeaderLength = 8;
using TunnelHeader = std::array<uint8_t, kTunnelHeaderLength>;

struct Wrapped {
  TunnelHeader header{};
  frames::Bytes inner;    // the inner packet, as far as the frame holds it
  frames::Decoded decoded;  // its reading, offsets from its first byte
};

// The tunnel header of the inner packet as the plug-in writes it: 0 0, the
// inner protocol, 0, the ICMP type as a 16-bit number, 0 0. What the inner
// bytes do not hold stays zero.
TunnelHeader TunnelHeaderFor(const frames::Bytes& inner);

// The wrapped packet a frame carries: IPv4 UDP, not a later fragment, from
// or to TunnelPort, with the agent's address at one end, and after the
// tunnel header at least an IPv4 header's 20 bytes beginning with version 4.
std::optional<Wrapped> FindWrapped(const frames::Bytes& frame, const AgentView& agent);

// " | wrapped to agent (tunnel icmp type 8): IPv4 ..." and its JSON object.
std::string WrappedText(const Wrapped& wrapped, bool toAgent);
nlohmann::ordered_json WrappedJson(const Wrapped& wrapped, bool toAgent);

}  // namespace sim
