// The ICMP tunnel: what the plug-in wraps for the agent on TunnelPort, and
// the replies the agent wraps back. Each datagram's payload is an 8-byte
// tunnel header (0 0, the inner protocol, 0, the ICMP type as 16 bits,
// 0 0) and then a whole IPv4 packet; the outer IPv4 and UDP headers are
// the sockets' business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "messages.h"

namespace vyagent {

inline constexpr size_t kTunnelHeaderLength = 8;
using TunnelHeader = std::array<uint8_t, kTunnelHeaderLength>;

TunnelHeader TunnelHeaderFor(uint8_t protocol, uint8_t icmpType);

// An echo request the application sent, out of the plug-in's datagram.
struct EchoRequest {
  Address source = 0;       // the application's address
  Address destination = 0;  // the tunnelled address it pings
  uint16_t id = 0;
  uint16_t sequence = 0;
  std::vector<uint8_t> icmp;  // the ICMP message, header and data, as sent
};

// None with *Why said for anything but a whole, unfragmented ICMP echo
// request in a well-formed IPv4 packet: the agent forwards pings only.
std::optional<EchoRequest> UnwrapEchoRequest(const uint8_t* payload, size_t size, std::string* why);

// An echo reply as a raw ICMP socket returns it: the IPv4 packet whole.
struct EchoReply {
  Address source = 0;
  uint16_t id = 0;
  uint16_t sequence = 0;
};
std::optional<EchoReply> ReadEchoReply(const uint8_t* packet, size_t size);

// The datagram payload that carries the reply back to the application:
// the tunnel header, then the reply's IPv4 packet addressed to Application
// with its header checksum made again. The ICMP bytes stay as they came
// (their checksum does not cover the addresses).
std::vector<uint8_t> WrapReply(const uint8_t* packet, size_t size, Address application);

}  // namespace vyagent
