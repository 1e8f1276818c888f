// The frame builder: Ethernet II or 802.3 with LLC/SNAP, VLAN tags and a
// PPPoE session, then ARP, or IPv4 carrying TCP, UDP, ICMP or raw bytes, or
// IPv6 carrying TCP, UDP or raw bytes; lengths and checksums are filled in
// unless a field overrides them (so that a test can also make a frame that
// is wrong on purpose).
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
  // Default: from the layer that follows. After PPPoE it is the PPP
  // protocol (0x0021 for IPv4, 0x0057 for IPv6).
  std::optional<uint16_t> type;
};

// What stands between the addresses and the type, written in this order.
struct LinkFields {
  bool snap = false;            // 802.3: a length, and the type in a SNAP header
  std::vector<uint16_t> vlans;  // 802.1Q tag control fields, outermost first
  std::optional<uint16_t> pppoeSession;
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

struct Ipv6Fields {
  Ipv6 src{};
  Ipv6 dst{};
  uint8_t trafficClass = 0;
  uint32_t flowLabel = 0;  // 20 bits
  uint8_t hopLimit = 64;
  // Default: from the transport, else 59 (none). Name the first extension
  // header here when there are any.
  std::optional<uint8_t> nextHeader;
  Bytes extensions;  // written as given after the fixed header, in 8-byte units
  std::optional<uint16_t> payloadLength;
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
  LinkFields link;
  std::optional<ArpFields> arp;  // at most one of arp, ipv4 and ipv6
  std::optional<Ipv4Fields> ipv4;
  std::optional<Ipv6Fields> ipv6;
  Transport transport;  // needs ipv4, or ipv6 for TCP and UDP
  Bytes payload;        // after the last header
  size_t padTo = 0;     // zero bytes appended up to this frame length
};

// Why the frame cannot be built (empty when it can).
std::string Validate(const FrameFields& fields);
// Builds a frame that Validate accepts.
Bytes Build(const FrameFields& fields);

}  // namespace frames
