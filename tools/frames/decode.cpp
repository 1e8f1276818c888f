#include "frames/decode.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "frames/checksum.h"
#include "frames/text.h"
#include "frames/wire.h"

namespace frames {
namespace {

using namespace wire;

__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Stored is the field as found; Want what it should hold (the checksum
// computed with the field taken as zero).
std::string Verdict(const char* what, uint16_t stored, uint16_t want) {
  if (stored == want) return Format(" %s-csum ok", what);
  return Format(" %s-csum BAD (0x%04x, want 0x%04x)", what, stored, want);
}

uint16_t ChecksumWithoutField(const uint8_t* data, size_t size, size_t field) {
  uint32_t sum = SumWords(data, field);
  sum = SumWords(data + field + 2, size - field - 2, sum);
  return FoldChecksum(sum);
}

uint16_t TransportWithoutField(const Ipv4& src, const Ipv4& dst, uint8_t protocol, const uint8_t* segment,
                               size_t size, size_t field) {
  uint8_t pseudo[12] = {src[0], src[1], src[2], src[3], dst[0], dst[1], dst[2], dst[3],
                        0,      protocol, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  uint32_t sum = SumWords(pseudo, sizeof pseudo);
  sum = SumWords(segment, field, sum);
  sum = SumWords(segment + field + 2, size - field - 2, sum);
  return FoldChecksum(sum);
}

std::string TcpFlags(uint8_t flags) {
  std::string text = "[";
  for (int bit = 0; bit < 8; bit++) {
    if (flags & (1 << bit)) text += kTcpFlagLetters[bit];
  }
  return text == "[" ? "[none]" : text + "]";
}

const char* IcmpName(uint8_t type) {
  switch (type) {
    case 0: return "echo reply";
    case 3: return "unreachable";
    case 5: return "redirect";
    case 8: return "echo request";
    case 11: return "time exceeded";
    default: return nullptr;
  }
}

std::string Arp(const uint8_t* at, size_t size) {
  if (size < kArpSize) return "ARP truncated";
  const uint16_t op = Get16(at + kArpOp);
  const std::string sender = Ipv4Text(at + kArpSenderIp);
  const std::string target = Ipv4Text(at + kArpTargetIp);
  if (op == 1) return "ARP request who-has " + target + " tell " + sender;
  if (op == 2) return "ARP reply " + sender + " is-at " + MacText(at + kArpSenderMac) + " to " + target;
  return Format("ARP op %u ", op) + sender + " > " + target;
}

// Segment holds the datagram's payload as far as it was captured; Length is
// what the IPv4 header says it should be.
std::string Transport(uint8_t protocol, const Ipv4& src, const Ipv4& dst, const uint8_t* segment,
                      size_t captured, size_t length, bool whole) {
  const bool complete = captured >= length;
  std::string text;
  size_t header = 0;
  if (protocol == kProtoTcp) {
    if (length < kTcpHeader || captured < kTcpHeader) return ", TCP truncated";
    header = static_cast<size_t>(segment[kTcpDataOffset] >> 4) * 4;
    text = Format(", TCP %u > %u ", Get16(segment + kTcpSrcPort), Get16(segment + kTcpDstPort)) +
           TcpFlags(segment[kTcpFlags]) +
           Format(" seq %u ack %u win %u", Get32(segment + kTcpSeq), Get32(segment + kTcpAck),
                  Get16(segment + kTcpWindow));
    if (header < kTcpHeader || header > length) return text + " bad-offset";
    if (!whole) {
      text += " tcp-csum unchecked (fragment)";
    } else if (complete) {
      text += Verdict("tcp", Get16(segment + kTcpChecksum),
                      TransportWithoutField(src, dst, kProtoTcp, segment, length, kTcpChecksum));
    }
  } else if (protocol == kProtoUdp) {
    if (length < kUdpHeader || captured < kUdpHeader) return ", UDP truncated";
    header = kUdpHeader;
    const uint16_t udpLength = Get16(segment + kUdpLength);
    text = Format(", UDP %u > %u len %u", Get16(segment + kUdpSrcPort), Get16(segment + kUdpDstPort),
                  udpLength);
    const uint16_t stored = Get16(segment + kUdpChecksum);
    if (!whole) {
      text += " udp-csum unchecked (fragment)";
    } else if (stored == 0) {
      text += " udp-csum none";
    } else if (complete) {
      uint16_t want = TransportWithoutField(src, dst, kProtoUdp, segment, length, kUdpChecksum);
      text += Verdict("udp", stored, want == 0 ? 0xFFFF : want);
    }
  } else if (protocol == kProtoIcmp) {
    if (length < kIcmpHeader || captured < kIcmpHeader) return ", ICMP truncated";
    header = kIcmpHeader;
    const uint8_t type = segment[kIcmpType];
    const char* name = IcmpName(type);
    text = name ? Format(", ICMP %s", name) : Format(", ICMP type %u", type);
    text += Format(" code %u", segment[kIcmpCode]);
    if (type == 0 || type == 8) {
      text += Format(" id %u seq %u", Get16(segment + kIcmpId), Get16(segment + kIcmpSeq));
    }
    if (!whole) {
      text += " icmp-csum unchecked (fragment)";
    } else if (complete) {
      text += Verdict("icmp", Get16(segment + kIcmpChecksum),
                      ChecksumWithoutField(segment, length, kIcmpChecksum));
    }
  } else {
    return Format(", protocol %u, %zu bytes", protocol, length);
  }
  if (!complete) return text + " truncated";
  return text + Format(", %zu bytes", length - header);
}

std::string Ipv4Datagram(const uint8_t* at, size_t size) {
  if (size < kIpv4Header) return "IPv4 truncated";
  const size_t header = static_cast<size_t>(at[kIpVersionLength] & 0xF) * 4;
  if (at[kIpVersionLength] >> 4 != 4) return Format("IPv4 bad version %u", at[kIpVersionLength] >> 4);
  Ipv4 src{at[kIpSrc], at[kIpSrc + 1], at[kIpSrc + 2], at[kIpSrc + 3]};
  Ipv4 dst{at[kIpDst], at[kIpDst + 1], at[kIpDst + 2], at[kIpDst + 3]};
  const size_t total = Get16(at + kIpTotalLength);
  std::string text = "IPv4 " + Ipv4Text(src.data()) + " > " + Ipv4Text(dst.data()) +
                     Format(" ttl %u id %u len %zu", at[kIpTtl], Get16(at + kIpId), total);
  const uint16_t fragment = Get16(at + kIpFragment);
  const size_t offset = static_cast<size_t>(fragment & kIpOffsetMask) * 8;
  if (fragment & kIpDontFragment) text += " DF";
  if (fragment & kIpMoreFragments) text += " MF";
  if (offset) text += Format(" frag-offset %zu", offset);
  if (header < kIpv4Header || header > size || header > total) {
    return text + Format(" bad-header-length %zu", header);
  }
  text += Verdict("ip", Get16(at + kIpChecksum), ChecksumWithoutField(at, header, kIpChecksum));
  const size_t length = total - header;
  const size_t captured = std::min(size, total) - header;
  if (offset != 0) {
    return text + Format(", fragment of protocol %u, %zu bytes", at[kIpProtocol], length) +
           (captured < length ? " truncated" : "");
  }
  return text + Transport(at[kIpProtocol], src, dst, at + header, captured, length,
                          (fragment & kIpMoreFragments) == 0);
}

}  // namespace

std::string Describe(const uint8_t* frame, size_t size) {
  if (size < kEthernetHeader) return Format("runt of %zu bytes", size);
  std::string text = MacText(frame + kEthSrc) + " > " + MacText(frame + kEthDst) + " ";
  const uint16_t type = Get16(frame + kEthType);
  const uint8_t* body = frame + kEthernetHeader;
  const size_t rest = size - kEthernetHeader;
  if (type == kTypeArp) return text + Arp(body, rest);
  if (type == kTypeIpv4) return text + Ipv4Datagram(body, rest);
  return text + Format("type 0x%04x, %zu bytes", type, rest);
}

}  // namespace frames
