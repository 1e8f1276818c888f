// Packet checks that read as sentences, over the decoder:
//
//   using namespace frames::check;
//   Mismatches wrong = Differences(frame, Ipv4(Src("10.0.0.5"), Dst("10.2.3.4")),
//                                  Tcp(SrcPort(40000), Flags("S")), ChecksumsValid());
//
// A layer check (Ethernet, Arp, Ipv4, Ipv6, Tcp, Udp, Icmp) wants that layer
// decoded and each of its fields as given; a field a layer does not have does
// not compile there. Each difference is one line of text ("TCP source port
// is 40001, want 40000"); none means the frame matches. No test framework is
// needed, so that tools can check what they capture too.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "frames/decode.h"

namespace frames::check {

using Mismatches = std::vector<std::string>;

// A frame under check: its bytes and how they decode.
struct Frame {
  const uint8_t* data = nullptr;
  size_t size = 0;
  Decoded decoded;
};
// Adds a line to the mismatches for each way the frame differs.
using Check = std::function<void(const Frame&, Mismatches&)>;

// ---------------------------------------------------------------------------
// Fields: each applies to the layers it has an operator for.
// ---------------------------------------------------------------------------
// Addresses as text: a MAC address for Ethernet, dotted for IPv4 and ARP's
// sender and target, RFC 4291 text for IPv6.
struct Src {
  explicit Src(std::string text) : address(std::move(text)) {}
  void operator()(const LinkLayer& link, Mismatches& out) const;
  void operator()(const Ipv4Layer& ip, Mismatches& out) const;
  void operator()(const Ipv6Layer& ip, Mismatches& out) const;
  std::string address;
};
struct Dst {
  explicit Dst(std::string text) : address(std::move(text)) {}
  void operator()(const LinkLayer& link, Mismatches& out) const;
  void operator()(const Ipv4Layer& ip, Mismatches& out) const;
  void operator()(const Ipv6Layer& ip, Mismatches& out) const;
  std::string address;
};
// Ethernet's last type field (an EtherType, after PPPoE the PPP protocol),
// ICMP's type.
struct Type {
  explicit Type(uint16_t v) : value(v) {}
  void operator()(const LinkLayer& link, Mismatches& out) const;
  void operator()(const IcmpLayer& icmp, Mismatches& out) const;
  uint16_t value;
};
// The VLAN ids of the tags, outermost first; none for an untagged frame.
struct Vlans {
  explicit Vlans(std::vector<uint16_t> v) : ids(std::move(v)) {}
  void operator()(const LinkLayer& link, Mismatches& out) const;
  std::vector<uint16_t> ids;
};
// ARP's operation (1 request, 2 reply), sender and target IPv4 addresses.
struct Op {
  explicit Op(uint16_t v) : value(v) {}
  void operator()(const ArpLayer& arp, Mismatches& out) const;
  uint16_t value;
};
struct SenderIp {
  explicit SenderIp(std::string text) : address(std::move(text)) {}
  void operator()(const ArpLayer& arp, Mismatches& out) const;
  std::string address;
};
struct TargetIp {
  explicit TargetIp(std::string text) : address(std::move(text)) {}
  void operator()(const ArpLayer& arp, Mismatches& out) const;
  std::string address;
};
// ARP's sender and target hardware addresses.
struct SenderMac {
  explicit SenderMac(std::string text) : address(std::move(text)) {}
  void operator()(const ArpLayer& arp, Mismatches& out) const;
  std::string address;
};
struct TargetMac {
  explicit TargetMac(std::string text) : address(std::move(text)) {}
  void operator()(const ArpLayer& arp, Mismatches& out) const;
  std::string address;
};
// IPv4's protocol, IPv6's next header.
struct Protocol {
  explicit Protocol(uint8_t v) : value(v) {}
  void operator()(const Ipv4Layer& ip, Mismatches& out) const;
  void operator()(const Ipv6Layer& ip, Mismatches& out) const;
  uint8_t value;
};
// IPv4's time to live, IPv6's hop limit.
struct Ttl {
  explicit Ttl(uint8_t v) : value(v) {}
  void operator()(const Ipv4Layer& ip, Mismatches& out) const;
  void operator()(const Ipv6Layer& ip, Mismatches& out) const;
  uint8_t value;
};
// IPv4's identification, an ICMP echo's identifier.
struct Id {
  explicit Id(uint16_t v) : value(v) {}
  void operator()(const Ipv4Layer& ip, Mismatches& out) const;
  void operator()(const IcmpLayer& icmp, Mismatches& out) const;
  uint16_t value;
};
// IPv4's type of service byte.
struct Tos {
  explicit Tos(uint8_t v) : value(v) {}
  void operator()(const Ipv4Layer& ip, Mismatches& out) const;
  uint8_t value;
};
// IPv4's don't-fragment flag.
struct DontFragment {
  explicit DontFragment(bool v) : value(v) {}
  void operator()(const Ipv4Layer& ip, Mismatches& out) const;
  bool value;
};
// IPv4's fragment offset in bytes and its more-fragments flag.
struct FragmentOffset {
  explicit FragmentOffset(size_t v) : value(v) {}
  void operator()(const Ipv4Layer& ip, Mismatches& out) const;
  size_t value;
};
struct MoreFragments {
  explicit MoreFragments(bool v) : value(v) {}
  void operator()(const Ipv4Layer& ip, Mismatches& out) const;
  bool value;
};
// The layer's length field: IPv4's total length, IPv6's payload length,
// UDP's length.
struct Length {
  explicit Length(uint16_t v) : value(v) {}
  void operator()(const Ipv4Layer& ip, Mismatches& out) const;
  void operator()(const Ipv6Layer& ip, Mismatches& out) const;
  void operator()(const UdpLayer& udp, Mismatches& out) const;
  uint16_t value;
};
struct SrcPort {
  explicit SrcPort(uint16_t v) : value(v) {}
  void operator()(const TcpLayer& tcp, Mismatches& out) const;
  void operator()(const UdpLayer& udp, Mismatches& out) const;
  uint16_t value;
};
struct DstPort {
  explicit DstPort(uint16_t v) : value(v) {}
  void operator()(const TcpLayer& tcp, Mismatches& out) const;
  void operator()(const UdpLayer& udp, Mismatches& out) const;
  uint16_t value;
};
// Exactly these TCP flags, as letters of "FSRPAUEC" in any order ("SA").
struct Flags {
  explicit Flags(std::string letters) : set(std::move(letters)) {}
  void operator()(const TcpLayer& tcp, Mismatches& out) const;
  std::string set;
};
// TCP's sequence number, an ICMP echo's sequence number.
struct Seq {
  explicit Seq(uint32_t v) : value(v) {}
  void operator()(const TcpLayer& tcp, Mismatches& out) const;
  void operator()(const IcmpLayer& icmp, Mismatches& out) const;
  uint32_t value;
};
struct Ack {
  explicit Ack(uint32_t v) : value(v) {}
  void operator()(const TcpLayer& tcp, Mismatches& out) const;
  uint32_t value;
};
struct Window {
  explicit Window(uint16_t v) : value(v) {}
  void operator()(const TcpLayer& tcp, Mismatches& out) const;
  uint16_t value;
};
struct Code {
  explicit Code(uint8_t v) : value(v) {}
  void operator()(const IcmpLayer& icmp, Mismatches& out) const;
  uint8_t value;
};

// ---------------------------------------------------------------------------
// Layers
// ---------------------------------------------------------------------------
namespace detail {

// Fails the check when the decoder found no such layer, saying why.
void Missing(const char* layer, const Decoded& decoded, Mismatches& out);

template <typename Layer, typename... Fields>
Check LayerCheck(std::optional<Layer> Decoded::*member, const char* name, Fields... fields) {
  static_assert((std::is_invocable_v<const Fields&, const Layer&, Mismatches&> && ...),
                "a field that this layer does not have");
  return [=](const Frame& frame, Mismatches& out) {
    const std::optional<Layer>& layer = frame.decoded.*member;
    if (!layer) return Missing(name, frame.decoded, out);
    (fields(*layer, out), ...);
  };
}

}  // namespace detail

template <typename... Fields>
Check Ethernet(Fields... fields) {
  return detail::LayerCheck(&Decoded::link, "Ethernet", fields...);
}
template <typename... Fields>
Check Arp(Fields... fields) {
  return detail::LayerCheck(&Decoded::arp, "ARP", fields...);
}
template <typename... Fields>
Check Ipv4(Fields... fields) {
  return detail::LayerCheck(&Decoded::ipv4, "IPv4", fields...);
}
template <typename... Fields>
Check Ipv6(Fields... fields) {
  return detail::LayerCheck(&Decoded::ipv6, "IPv6", fields...);
}
template <typename... Fields>
Check Tcp(Fields... fields) {
  return detail::LayerCheck(&Decoded::tcp, "TCP", fields...);
}
template <typename... Fields>
Check Udp(Fields... fields) {
  return detail::LayerCheck(&Decoded::udp, "UDP", fields...);
}
template <typename... Fields>
Check Icmp(Fields... fields) {
  return detail::LayerCheck(&Decoded::icmp, "ICMP", fields...);
}

// Every checksum the frame carries is right: IPv4's, and TCP's, UDP's or
// ICMP's over the whole segment. A UDP checksum of zero (none) and the
// transport checksum of a fragment pass; one that cannot be checked because
// the capture is short fails.
Check ChecksumsValid();
// The bytes after the innermost header read, exactly.
Check Payload(Bytes bytes);
// The frame is exactly these bytes: says where it first differs, and how
// each reads.
Check SameAs(Bytes expected);

// ---------------------------------------------------------------------------
// Fragments put together
// ---------------------------------------------------------------------------
// A fragment's transport checksum spans the whole datagram, so it is
// checked once every fragment is there: Frames are gathered by source,
// destination, protocol and identification, and each datagram whose
// fragments cover it from offset 0 to the end of the last one (duplicates
// allowed, in any order) is put together and its TCP, UDP or ICMP checksum
// checked (a UDP zero passes). Other frames are left out.
struct Reassembled {
  size_t whole = 0;  // datagrams put together
  Mismatches wrong;  // a line for each whose checksum is wrong
};
Reassembled CheckReassembled(const std::vector<Bytes>& frames);

// ---------------------------------------------------------------------------
// Running the checks
// ---------------------------------------------------------------------------
Mismatches Differences(const uint8_t* frame, size_t size, const std::vector<Check>& checks);

template <typename... Checks>
Mismatches Differences(const Bytes& frame, const Checks&... checks) {
  return Differences(frame.data(), frame.size(), std::vector<Check>{Check(checks)...});
}

}  // namespace frames::check
