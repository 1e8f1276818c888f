// Frames for the classification tests: Ethernet II, 802.3 with LLC/SNAP,
// a VLAN tag or PPPoE, then IPv4 (options allowed) with TCP, UDP or ICMP,
// or IPv6. Checksums are not filled: nothing here reads them.
#pragma once

#include <cstdint>
#include <vector>

namespace vyraim_test {

using Bytes = std::vector<uint8_t>;

enum class Link { Ethernet, Snap, Vlan, Pppoe, SnapVlan };

struct Ipv4Spec {
  uint8_t protocol = 6;
  uint8_t src[4] = {10, 0, 0, 5};
  uint8_t dst[4] = {10, 1, 2, 3};
  uint16_t sport = 40000;  // host order
  uint16_t dport = 80;
  uint8_t icmpType = 8;
  uint16_t fragmentOffset = 0;  // in 8-byte units
  bool moreFragments = false;
  uint16_t id = 0x1234;
  uint8_t optionWords = 0;  // 4-byte words of IPv4 options
  bool transport = true;    // false: the frame ends after the IPv4 header
};

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline Bytes LinkHeader(Link link, uint16_t etherType) {
  Bytes b = {0x02, 0, 0, 0, 0, 0x09, 0x02, 0, 0, 0, 0, 0x01};
  switch (link) {
    case Link::Ethernet:
      Put16(b, etherType);
      break;
    case Link::Vlan:
      Put16(b, 0x8100);
      Put16(b, 0x0064);
      Put16(b, etherType);
      break;
    case Link::Pppoe:
      Put16(b, 0x8864);
      b.insert(b.end(), {0x11, 0x00, 0x00, 0x01, 0x00, 0x40});
      Put16(b, etherType == 0x0800 ? 0x0021 : etherType);
      break;
    case Link::Snap:
    case Link::SnapVlan:
      Put16(b, 1500);
      b.insert(b.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00});
      if (link == Link::SnapVlan) {
        Put16(b, 0x8100);
        Put16(b, 0x0064);
      }
      Put16(b, etherType);
      break;
  }
  return b;
}

inline Bytes Ipv4Frame(const Ipv4Spec& s, Link link = Link::Ethernet) {
  Bytes b = LinkHeader(link, 0x0800);
  size_t ip = b.size();
  b.push_back(static_cast<uint8_t>(0x45 + s.optionWords));
  b.push_back(0);
  Put16(b, 0);  // total length, filled below
  Put16(b, s.id);
  Put16(b, static_cast<uint16_t>((s.moreFragments ? 0x2000 : 0) | s.fragmentOffset));
  b.push_back(64);
  b.push_back(s.protocol);
  Put16(b, 0);
  b.insert(b.end(), s.src, s.src + 4);
  b.insert(b.end(), s.dst, s.dst + 4);
  for (int i = 0; i < s.optionWords * 4; i++) b.push_back(1);  // no-operation options
  if (s.transport) {
    if (s.protocol == 1) {
      b.insert(b.end(), {s.icmpType, 0, 0, 0, 0, 1, 0, 1});
    } else if (s.protocol == 6) {
      Put16(b, s.sport);
      Put16(b, s.dport);
      b.insert(b.end(), {0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xFF, 0xFF, 0, 0, 0, 0});
    } else if (s.protocol == 17) {
      Put16(b, s.sport);
      Put16(b, s.dport);
      Put16(b, 12);
      Put16(b, 0);
      b.insert(b.end(), {'p', 'i', 'n', 'g'});
    }
  }
  const uint16_t total = static_cast<uint16_t>(b.size() - ip);
  b[ip + 2] = static_cast<uint8_t>(total >> 8);
  b[ip + 3] = static_cast<uint8_t>(total);
  return b;
}

// An IPv6 frame with the given next header; port is the transport
// header's destination port when the next header is TCP or UDP.
inline Bytes Ipv6Frame(uint8_t nextHeader, uint16_t port, Link link = Link::Ethernet) {
  Bytes b = LinkHeader(link, 0x86DD);
  b.insert(b.end(), {0x60, 0, 0, 0});
  Put16(b, 16);
  b.push_back(nextHeader);
  b.push_back(64);
  for (int i = 0; i < 32; i++) b.push_back(static_cast<uint8_t>(i));
  if (nextHeader == 0) b.insert(b.end(), {17, 0, 1, 4, 0, 0, 0, 0});  // hop-by-hop, then UDP
  Put16(b, 5353);
  Put16(b, port);
  Put16(b, 16);
  Put16(b, 0);
  b.insert(b.end(), {0, 1, 0, 0, 0, 1, 0, 0});
  return b;
}

}  // namespace vyraim_test
