// Where each field sits in the headers the builder writes and the decoder
// reads; offsets are from the start of their own header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace frames::wire {

constexpr size_t kEthernetHeader = 14;
constexpr size_t kEthDst = 0;
constexpr size_t kEthSrc = 6;
constexpr size_t kEthType = 12;
constexpr uint16_t kTypeIpv4 = 0x0800;
constexpr uint16_t kTypeArp = 0x0806;
constexpr uint16_t kTypeVlan = 0x8100;
constexpr uint16_t kTypeIpv6 = 0x86DD;
constexpr uint16_t kTypePppoeSession = 0x8864;
// Bytes 12-13 up to 1500 are an 802.3 length; from 1536 on an EtherType.
constexpr uint16_t kMax8023Length = 1500;
constexpr uint16_t kMinEtherType = 0x0600;

// 802.3 LLC with a SNAP header: DSAP, SSAP, control, OUI, then the type.
constexpr size_t kSnapHeader = 8;
constexpr size_t kSnapType = 6;
constexpr uint8_t kSnapLlc[] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// An 802.1Q tag: the tag control field (priority, VLAN id), then the type.
constexpr size_t kVlanTag = 4;
constexpr size_t kVlanTci = 0;
constexpr size_t kVlanType = 2;
constexpr uint16_t kVlanIdMask = 0x0FFF;

// A PPPoE session header, then PPP's protocol field.
constexpr size_t kPppoeHeader = 6;
constexpr size_t kPppoeVersionType = 0;
constexpr size_t kPppoeCode = 1;
constexpr size_t kPppoeSession = 2;
constexpr size_t kPppoeLength = 4;
constexpr uint8_t kPppoeVersion1Type1 = 0x11;
constexpr size_t kPppProtocolSize = 2;
constexpr uint16_t kPppIpv4 = 0x0021;
constexpr uint16_t kPppIpv6 = 0x0057;

// ARP for IPv4 over Ethernet.
constexpr size_t kArpSize = 28;
constexpr size_t kArpHardware = 0;
constexpr size_t kArpProtocol = 2;
constexpr size_t kArpHardwareLength = 4;
constexpr size_t kArpProtocolLength = 5;
constexpr size_t kArpOp = 6;
constexpr size_t kArpSenderMac = 8;
constexpr size_t kArpSenderIp = 14;
constexpr size_t kArpTargetMac = 18;
constexpr size_t kArpTargetIp = 24;

constexpr size_t kIpv4Header = 20;  // without options
constexpr size_t kIpv4MaxOptions = 40;
constexpr size_t kIpVersionLength = 0;
constexpr size_t kIpTos = 1;
constexpr size_t kIpTotalLength = 2;
constexpr size_t kIpId = 4;
constexpr size_t kIpFragment = 6;  // flags in the top 3 bits, offset in 8-byte units
constexpr size_t kIpTtl = 8;
constexpr size_t kIpProtocol = 9;
constexpr size_t kIpChecksum = 10;
constexpr size_t kIpSrc = 12;
constexpr size_t kIpDst = 16;
constexpr uint16_t kIpDontFragment = 0x4000;
constexpr uint16_t kIpMoreFragments = 0x2000;
constexpr uint16_t kIpOffsetMask = 0x1FFF;
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kProtoNone = 59;  // IPv6: no next header

constexpr size_t kIpv6Header = 40;  // the fixed header
constexpr size_t kIp6VersionClassFlow = 0;
constexpr size_t kIp6PayloadLength = 4;
constexpr size_t kIp6NextHeader = 6;
constexpr size_t kIp6HopLimit = 7;
constexpr size_t kIp6Src = 8;
constexpr size_t kIp6Dst = 24;
constexpr size_t kIpv6ExtensionUnit = 8;

constexpr size_t kTcpHeader = 20;  // without options
constexpr size_t kTcpMaxOptions = 40;
constexpr size_t kTcpSrcPort = 0;
constexpr size_t kTcpDstPort = 2;
constexpr size_t kTcpSeq = 4;
constexpr size_t kTcpAck = 8;
constexpr size_t kTcpDataOffset = 12;
constexpr size_t kTcpFlags = 13;
constexpr size_t kTcpWindow = 14;
constexpr size_t kTcpChecksum = 16;
constexpr size_t kTcpUrgent = 18;
// F S R P A U E C, bit 0 first.
constexpr char kTcpFlagLetters[] = "FSRPAUEC";

constexpr size_t kUdpHeader = 8;
constexpr size_t kUdpSrcPort = 0;
constexpr size_t kUdpDstPort = 2;
constexpr size_t kUdpLength = 4;
constexpr size_t kUdpChecksum = 6;

constexpr size_t kIcmpHeader = 8;
constexpr size_t kIcmpType = 0;
constexpr size_t kIcmpCode = 1;
constexpr size_t kIcmpChecksum = 2;
constexpr size_t kIcmpId = 4;
constexpr size_t kIcmpSeq = 6;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace frames::wire
