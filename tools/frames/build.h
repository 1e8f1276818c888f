// The frame builder: Ethernet with ARP, or IPv4 carrying TCP, UDP, ICMP or
// raw bytes, with lengths and checksums filled in unless a field overrides
// them (so that a test can also make a frame that is wrong on purpose).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "frames/text.h"

namespace frames {

constexpr Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct EthernetFields {
  Mac dst = kBroadcast;
  Mac src{};
  std::optional<uint16_t> type;  // default: from the layer that follows
};

struct ArpFields {
  uint16_t op = 1;                 // 1 request, 2 reply
  std::optional<Mac> senderMac;    // default: the Ethernet source
  Ipv4 senderIp{};
  Mac targetMac{};
  Ipv4 targetIp{};
};

struct Ipv4Fields {
  Ipv4 src{};
  Ipv4 dst{};
  uint8_t tos = 0;
  uint8_t ttl = 64;
  uint16_t id = 0;
  bool dontFragment = false;
  bool moreFragments = false;
  uint16_t offset = 0;               // in bytes, a multiple of 8
  std::optional<uint8_t> protocol;   // default: from the transport, else 0
  Bytes options;                     // a multiple of 4, at most 40 bytes
  std::optional<uint16_t> totalLength;
  std::optional<uint16_t> checksum;
};

struct TcpFields {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;  // F=0x01 S=0x02 R=0x04 P=0x08 A=0x10 U=0x20 E=0x40 C=0x80
  uint16_t window = 65535;
  uint16_t urgent = 0;
  Bytes options;  // a multiple of 4, at most 40 bytes
  std::optional<uint16_t> checksum;
};

struct UdpFields {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  std::optional<uint16_t> length;
  std::optional<uint16_t> checksum;  // 0 means none was computed
};

struct IcmpFields {
  uint8_t type = 8;  // echo request
  uint8_t code = 0;
  uint16_t id = 0;
  uint16_t seq = 0;
  std::optional<uint16_t> checksum;
};

using Transport = std::variant<std::monostate, TcpFields, UdpFields, IcmpFields>;

struct FrameFields {
  EthernetFields eth;
  std::optional<ArpFields> arp;
  std::optional<Ipv4Fields> ipv4;
  Transport transport;  // needs ipv4
  Bytes payload;        // after the last header
  size_t padTo = 0;     // zero bytes appended up to this frame length
};

// Why the frame cannot be built (empty when it can).
std::string Validate(const FrameFields& fields);
// Builds a frame that Validate accepts.
Bytes Build(const FrameFields& fields);

}  // namespace frames
