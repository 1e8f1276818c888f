// The frame decoder: Ethernet II or 802.3 with LLC/SNAP, VLAN tags, a PPPoE
// session, then ARP, IPv4 or IPv6, and TCP with its flags, UDP or ICMP; each
// layer's fields as found and whether each checksum is right. Describe gives
// the same reading as one line for people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frames/text.h"

namespace frames {

// What a checksum field holds against the bytes it covers.
enum class SumState {
  Ok,
  Bad,
  None,       // UDP's zero: no checksum was computed
  Fragment,   // the datagram is one fragment of several: the sum spans them
  Truncated,  // not all the bytes it covers were captured
};

struct SumVerdict {
  SumState state = SumState::Ok;
  uint16_t stored = 0;
  uint16_t want = 0;  // what the field should hold (Ok and Bad only)
};

struct LinkLayer {
  Mac dst{};
  Mac src{};
  bool snap = false;            // 802.3 with LLC/SNAP
  std::vector<uint16_t> vlans;  // tag control fields, outermost first
  std::optional<uint16_t> pppoeSession;
  uint16_t type = 0;  // the last type field: an EtherType, or with PPPoE the PPP protocol
  size_t size = 0;    // bytes of link headers
};

struct ArpLayer {
  uint16_t op = 0;
  Mac senderMac{};
  Ipv4 senderIp{};
  Mac targetMac{};
  Ipv4 targetIp{};
};

struct Ipv4Layer {
  Ipv4 src{};
  Ipv4 dst{};
  uint8_t tos = 0;
  uint8_t ttl = 0;
  uint8_t protocol = 0;
  uint16_t id = 0;
  uint16_t totalLength = 0;
  bool dontFragment = false;
  bool moreFragments = false;
  size_t offset = 0;  // in bytes
  size_t headerSize = 0;
  SumVerdict checksum;  // Truncated when the header length is wrong
};

struct Ipv6Layer {
  Ipv6 src{};
  Ipv6 dst{};
  uint8_t trafficClass = 0;
  uint32_t flowLabel = 0;
  uint8_t nextHeader = 0;
  uint8_t hopLimit = 0;
  uint16_t payloadLength = 0;
};

struct TcpLayer {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;  // F=0x01 S=0x02 R=0x04 P=0x08 A=0x10 U=0x20 E=0x40 C=0x80
  uint16_t window = 0;
  uint16_t urgent = 0;
  size_t headerSize = 0;
  SumVerdict checksum;
};

struct UdpLayer {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint16_t length = 0;
  SumVerdict checksum;
};

struct IcmpLayer {
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t id = 0;   // echo only
  uint16_t seq = 0;  // echo only
  SumVerdict checksum;
};

struct Decoded {
  size_t size = 0;                // bytes captured
  std::optional<LinkLayer> link;  // none for a runt
  std::optional<ArpLayer> arp;
  std::optional<Ipv4Layer> ipv4;
  std::optional<Ipv6Layer> ipv6;
  std::optional<TcpLayer> tcp;
  std::optional<UdpLayer> udp;
  std::optional<IcmpLayer> icmp;
  // What follows the innermost header read, as the headers say (the
  // network layer's payload when no transport header was read), and where
  // in the frame it starts.
  size_t payload = 0;
  size_t payloadOffset = 0;
  // The capture ends before the headers say the packet does.
  bool truncated = false;
  // Why the reading stopped short of the innermost header ("TCP truncated",
  // "IPv4 bad version 6"); empty when it did not.
  std::string problem;
  std::string text;  // the one line that Describe gives
};

Decoded Decode(const uint8_t* frame, size_t size);
inline Decoded Decode(const Bytes& frame) { return Decode(frame.data(), frame.size()); }
// A bare IPv4 packet, with no link header (the one a tunnel carries): no
// link layer, and offsets count from the packet's first byte.
Decoded DecodeIpv4Packet(const uint8_t* packet, size_t size);
std::string Describe(const uint8_t* frame, size_t size);

}  // namespace frames
