// Where each field of each header sits, named once: offsets from the start
// of their own header, lengths, and the values the plug-in tests. Every
// module that reads or writes a frame takes them from here.
#pragma once

#include <cstring>

#include "kernel/ntos.h"

// Ethernet II, and 802.3 with an LLC/SNAP header after it.
#define ETH_DST 0
#define ETH_SRC 6
#define ETH_TYPE 12
#define ETH_HEADER_LENGTH 14
#define ETH_ADDRESS_LENGTH 6
// Type values from here up are types, below it 802.3 lengths (not the 1536
// of the standard).
#define ETH_II_THRESHOLD 1514
#define SNAP_TYPE 6
#define SNAP_HEADER_LENGTH 8

#define ETHERTYPE_IPV4 0x0800
#define ETHERTYPE_ARP 0x0806
#define ETHERTYPE_VLAN 0x8100
#define ETHERTYPE_IPV6 0x86DD
#define ETHERTYPE_PPPOE_SESSION 0x8864

// One 802.1Q tag: the tag control word, then the type it carries.
#define VLAN_TYPE 2
#define VLAN_TAG_LENGTH 4

// A PPPoE session header, then the PPP protocol word.
#define PPPOE_VERSION_TYPE 0  // 0x11
#define PPPOE_CODE 1          // 0 in a session
#define PPPOE_HEADER_LENGTH 6
#define PPPOE_VERSION_TYPE_SESSION 0x11
#define PPP_PROTOCOL 0
#define PPP_HEADER_LENGTH 2
#define PPP_PROTOCOL_IPV4 0x0021

// ARP for IPv4 over Ethernet.
#define ARP_HARDWARE 0
#define ARP_PROTOCOL 2
#define ARP_HARDWARE_LENGTH 4
#define ARP_PROTOCOL_LENGTH 5
#define ARP_OPERATION 6
#define ARP_SENDER_MAC 8
#define ARP_SENDER_IP 14
#define ARP_TARGET_MAC 18
#define ARP_TARGET_IP 24
#define ARP_LENGTH 28

#define IP_VERSION_LENGTH 0  // version in the high nibble, 32-bit words in the low
#define IP_TOS 1
#define IP_TOTAL_LENGTH 2
#define IP_ID 4
#define IP_FRAGMENT 6  // flags in the top 3 bits, offset in 8-byte units
#define IP_TTL 8
#define IP_PROTOCOL 9
#define IP_CHECKSUM 10
#define IP_SRC 12
#define IP_DST 16
#define IP_HEADER_LENGTH 20  // without options
#define IP_DONT_FRAGMENT 0x4000
#define IP_MORE_FRAGMENTS 0x2000
#define IP_OFFSET_MASK 0x1FFF

#define PROTOCOL_ICMP 1
#define PROTOCOL_TCP 6
#define PROTOCOL_UDP 17

#define IPV6_NEXT_HEADER 6
#define IPV6_SRC 8
#define IPV6_DST 24
#define IPV6_HEADER_LENGTH 40

#define TCP_SRC_PORT 0
#define TCP_DST_PORT 2
#define TCP_SEQ 4
#define TCP_ACK 8
#define TCP_DATA_OFFSET 12  // 32-bit words in the high nibble
#define TCP_FLAGS 13
#define TCP_WINDOW 14
#define TCP_CHECKSUM 16
#define TCP_URGENT 18
#define TCP_HEADER_LENGTH 20  // without options
#define TCP_FIN 0x01
#define TCP_SYN 0x02
#define TCP_RST 0x04
#define TCP_PSH 0x08
#define TCP_ACK_FLAG 0x10

#define UDP_SRC_PORT 0
#define UDP_DST_PORT 2
#define UDP_LENGTH 4
#define UDP_CHECKSUM 6
#define UDP_HEADER_LENGTH 8

#define ICMP_TYPE 0
#define ICMP_CODE 1
#define ICMP_CHECKSUM 2
#define ICMP_HEADER_LENGTH 8
// Enough of an ICMP header to classify it: type, code and checksum.
#define ICMP_CLASSIFY_LENGTH 4

// A 16-bit field read as a number (big-endian on the wire).
inline USHORT WireRead16(const UCHAR* Bytes) { return static_cast<USHORT>(Bytes[0] << 8 | Bytes[1]); }
// A field read as stored, for comparing with stored values (network order).
inline USHORT WireStored16(const UCHAR* Bytes) {
  USHORT value;
  std::memcpy(&value, Bytes, sizeof(value));
  return value;
}
inline ULONG WireStored32(const UCHAR* Bytes) {
  ULONG value;
  std::memcpy(&value, Bytes, sizeof(value));
  return value;
}
// A 16-bit number written big-endian, as the wire has it.
inline VOID WireWrite16(UCHAR* Bytes, ULONG Value) {
  Bytes[0] = static_cast<UCHAR>(Value >> 8);
  Bytes[1] = static_cast<UCHAR>(Value);
}
// Values already in network order written as they are stored.
inline VOID WireWriteStored16(UCHAR* Bytes, USHORT Value) { std::memcpy(Bytes, &Value, sizeof(Value)); }
inline VOID WireWriteStored32(UCHAR* Bytes, ULONG Value) { std::memcpy(Bytes, &Value, sizeof(Value)); }
// Between network and host order.
inline USHORT Swap16(USHORT Value) { return __builtin_bswap16(Value); }
inline ULONG Swap32(ULONG Value) { return __builtin_bswap32(Value); }
// The IPv4 header's length in bytes, from its low nibble.
inline ULONG IpHeaderBytes(const UCHAR* IpHeader) {
  return static_cast<ULONG>(IpHeader[IP_VERSION_LENGTH] & 0x0F) * 4;
}
// The IPv4 total length of the packet after the link header when the frame
// holds it and it holds Transport bytes after its IpHeaderLength bytes;
// 0 otherwise. Bytes past the total length are link padding.
inline ULONG IpTotalHolding(const UCHAR* Frame, ULONG FrameLength, ULONG LinkHeaderLength, ULONG IpHeaderLength,
                            ULONG Transport) {
  if (IpHeaderLength < IP_HEADER_LENGTH || LinkHeaderLength > FrameLength ||
      FrameLength - LinkHeaderLength < IpHeaderLength + Transport) {
    return 0;
  }
  const ULONG total = WireRead16(Frame + LinkHeaderLength + IP_TOTAL_LENGTH);
  if (total > FrameLength - LinkHeaderLength || total < IpHeaderLength + Transport) return 0;
  return total;
}
// TRUE for a fragment other than the first.
inline BOOLEAN IpLaterFragment(const UCHAR* IpHeader) {
  return (WireRead16(IpHeader + IP_FRAGMENT) & IP_OFFSET_MASK) != 0;
}
