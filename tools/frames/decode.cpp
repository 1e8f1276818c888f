#include "frames/decode.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "frames/checksum.h"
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
SumVerdict Compare(uint16_t stored, uint16_t want) {
  return {stored == want ? SumState::Ok : SumState::Bad, stored, want};
}

std::string VerdictText(const char* what, const SumVerdict& sum) {
  switch (sum.state) {
    case SumState::Ok: return Format(" %s-csum ok", what);
    case SumState::Bad: return Format(" %s-csum BAD (0x%04x, want 0x%04x)", what, sum.stored, sum.want);
    case SumState::None: return Format(" %s-csum none", what);
    case SumState::Fragment: return Format(" %s-csum unchecked (fragment)", what);
    case SumState::Truncated: return "";
  }
  return "";
}

// The checksum over Size bytes from Start (a pseudo-header's sum), with the
// field at Field taken as zero.
uint16_t ChecksumWithoutField(const uint8_t* data, size_t size, size_t field, uint32_t start = 0) {
  uint32_t sum = SumWords(data, field, start);
  sum = SumWords(data + field + 2, size - field - 2, sum);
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

template <size_t N>
std::array<uint8_t, N> Address(const uint8_t* at) {
  std::array<uint8_t, N> address{};
  std::copy(at, at + N, address.begin());
  return address;
}

// Returns the text after a failure: the reading stops there.
std::string Stop(Decoded& d, std::string problem) {
  d.problem = problem;
  return problem;
}

std::string Arp(Decoded& d, const uint8_t* at, size_t size, size_t base) {
  if (size < kArpSize) return Stop(d, "ARP truncated");
  ArpLayer& arp = d.arp.emplace();
  arp.op = Get16(at + kArpOp);
  arp.senderMac = Address<6>(at + kArpSenderMac);
  arp.senderIp = Address<4>(at + kArpSenderIp);
  arp.targetMac = Address<6>(at + kArpTargetMac);
  arp.targetIp = Address<4>(at + kArpTargetIp);
  d.payload = size - kArpSize;
  d.payloadOffset = base + kArpSize;
  const std::string sender = Ipv4Text(at + kArpSenderIp);
  const std::string target = Ipv4Text(at + kArpTargetIp);
  if (arp.op == 1) return "ARP request who-has " + target + " tell " + sender;
  if (arp.op == 2) return "ARP reply " + sender + " is-at " + MacText(at + kArpSenderMac) + " to " + target;
  return Format("ARP op %u ", arp.op) + sender + " > " + target;
}

// Segment (at Base in the frame) holds the datagram's payload as far as it
// was captured; Length is what the network header says it should be, Pseudo
// the pseudo-header's sum for it, and Whole false for the first fragment of
// several.
std::string Transport(Decoded& d, uint8_t protocol, uint32_t pseudo, const uint8_t* segment, size_t base,
                      size_t captured, size_t length, bool whole) {
  const bool complete = captured >= length;
  d.payload = length;
  d.payloadOffset = base;
  d.truncated = !complete;
  std::string text;
  size_t header = 0;
  if (protocol == kProtoTcp) {
    if (length < kTcpHeader || captured < kTcpHeader) return ", " + Stop(d, "TCP truncated");
    TcpLayer& tcp = d.tcp.emplace();
    tcp.srcPort = Get16(segment + kTcpSrcPort);
    tcp.dstPort = Get16(segment + kTcpDstPort);
    tcp.seq = Get32(segment + kTcpSeq);
    tcp.ack = Get32(segment + kTcpAck);
    tcp.flags = segment[kTcpFlags];
    tcp.window = Get16(segment + kTcpWindow);
    tcp.urgent = Get16(segment + kTcpUrgent);
    tcp.headerSize = header = static_cast<size_t>(segment[kTcpDataOffset] >> 4) * 4;
    tcp.checksum.stored = Get16(segment + kTcpChecksum);
    text = Format(", TCP %u > %u ", tcp.srcPort, tcp.dstPort) + TcpFlags(tcp.flags) +
           Format(" seq %u ack %u win %u", tcp.seq, tcp.ack, tcp.window);
    if (header < kTcpHeader || header > length) {
      tcp.checksum.state = SumState::Truncated;
      d.problem = "TCP bad-offset";
      return text + " bad-offset";
    }
    if (!whole) {
      tcp.checksum.state = SumState::Fragment;
    } else if (complete) {
      tcp.checksum = Compare(tcp.checksum.stored, ChecksumWithoutField(segment, length, kTcpChecksum, pseudo));
    } else {
      tcp.checksum.state = SumState::Truncated;
    }
    text += VerdictText("tcp", tcp.checksum);
  } else if (protocol == kProtoUdp) {
    if (length < kUdpHeader || captured < kUdpHeader) return ", " + Stop(d, "UDP truncated");
    UdpLayer& udp = d.udp.emplace();
    header = kUdpHeader;
    udp.srcPort = Get16(segment + kUdpSrcPort);
    udp.dstPort = Get16(segment + kUdpDstPort);
    udp.length = Get16(segment + kUdpLength);
    udp.checksum.stored = Get16(segment + kUdpChecksum);
    text = Format(", UDP %u > %u len %u", udp.srcPort, udp.dstPort, udp.length);
    if (!whole) {
      udp.checksum.state = SumState::Fragment;
    } else if (udp.checksum.stored == 0) {
      udp.checksum.state = SumState::None;
    } else if (complete) {
      const uint16_t want = ChecksumWithoutField(segment, length, kUdpChecksum, pseudo);
      udp.checksum = Compare(udp.checksum.stored, want == 0 ? 0xFFFF : want);
    } else {
      udp.checksum.state = SumState::Truncated;
    }
    text += VerdictText("udp", udp.checksum);
  } else if (protocol == kProtoIcmp) {
    if (length < kIcmpHeader || captured < kIcmpHeader) return ", " + Stop(d, "ICMP truncated");
    IcmpLayer& icmp = d.icmp.emplace();
    header = kIcmpHeader;
    icmp.type = segment[kIcmpType];
    icmp.code = segment[kIcmpCode];
    icmp.checksum.stored = Get16(segment + kIcmpChecksum);
    const char* name = IcmpName(icmp.type);
    text = name ? Format(", ICMP %s", name) : Format(", ICMP type %u", icmp.type);
    text += Format(" code %u", icmp.code);
    if (icmp.type == 0 || icmp.type == 8) {
      icmp.id = Get16(segment + kIcmpId);
      icmp.seq = Get16(segment + kIcmpSeq);
      text += Format(" id %u seq %u", icmp.id, icmp.seq);
    }
    if (!whole) {
      icmp.checksum.state = SumState::Fragment;
    } else if (complete) {
      icmp.checksum = Compare(icmp.checksum.stored, ChecksumWithoutField(segment, length, kIcmpChecksum));
    } else {
      icmp.checksum.state = SumState::Truncated;
    }
    text += VerdictText("icmp", icmp.checksum);
  } else {
    return Format(", protocol %u, %zu bytes", protocol, length);
  }
  d.payload = length - header;
  d.payloadOffset = base + header;
  if (!complete) return text + " truncated";
  return text + Format(", %zu bytes", length - header);
}

std::string Ipv4Datagram(Decoded& d, const uint8_t* at, size_t size, size_t base) {
  if (size < kIpv4Header) return Stop(d, "IPv4 truncated");
  if (at[kIpVersionLength] >> 4 != 4) return Stop(d, Format("IPv4 bad version %u", at[kIpVersionLength] >> 4));
  Ipv4Layer& ip = d.ipv4.emplace();
  ip.headerSize = static_cast<size_t>(at[kIpVersionLength] & 0xF) * 4;
  ip.src = Address<4>(at + kIpSrc);
  ip.dst = Address<4>(at + kIpDst);
  ip.tos = at[kIpTos];
  ip.ttl = at[kIpTtl];
  ip.protocol = at[kIpProtocol];
  ip.id = Get16(at + kIpId);
  ip.totalLength = Get16(at + kIpTotalLength);
  const uint16_t fragment = Get16(at + kIpFragment);
  ip.dontFragment = (fragment & kIpDontFragment) != 0;
  ip.moreFragments = (fragment & kIpMoreFragments) != 0;
  ip.offset = static_cast<size_t>(fragment & kIpOffsetMask) * 8;
  ip.checksum.stored = Get16(at + kIpChecksum);
  const size_t header = ip.headerSize;
  const size_t total = ip.totalLength;
  std::string text = "IPv4 " + Ipv4Text(ip.src.data()) + " > " + Ipv4Text(ip.dst.data()) +
                     Format(" ttl %u id %u len %zu", ip.ttl, ip.id, total);
  if (ip.dontFragment) text += " DF";
  if (ip.moreFragments) text += " MF";
  // Every fragment says where it lies, the first one too.
  if (ip.offset || ip.moreFragments) text += Format(" frag-offset %zu", ip.offset);
  if (header < kIpv4Header || header > size || header > total) {
    ip.checksum.state = SumState::Truncated;
    d.problem = Format("IPv4 bad-header-length %zu", header);
    return text + Format(" bad-header-length %zu", header);
  }
  ip.checksum = Compare(ip.checksum.stored, ChecksumWithoutField(at, header, kIpChecksum));
  text += VerdictText("ip", ip.checksum);
  const size_t length = total - header;
  const size_t captured = std::min(size, total) - header;
  if (ip.offset != 0) {
    d.payload = length;
    d.payloadOffset = base + header;
    d.truncated = captured < length;
    return text + Format(", fragment of protocol %u, %zu bytes", ip.protocol, length) +
           (d.truncated ? " truncated" : "");
  }
  return text + Transport(d, ip.protocol, PseudoHeaderSum(ip.src, ip.dst, ip.protocol, length), at + header,
                          base + header, captured, length, !ip.moreFragments);
}

// Only a transport header right after the fixed header is read.
std::string Ipv6Datagram(Decoded& d, const uint8_t* at, size_t size, size_t base) {
  if (size < kIpv6Header) return Stop(d, "IPv6 truncated");
  const uint32_t first = Get32(at + kIp6VersionClassFlow);
  if (first >> 28 != 6) return Stop(d, Format("IPv6 bad version %u", first >> 28));
  Ipv6Layer& ip = d.ipv6.emplace();
  ip.trafficClass = static_cast<uint8_t>(first >> 20);
  ip.flowLabel = first & 0xFFFFF;
  ip.payloadLength = Get16(at + kIp6PayloadLength);
  ip.nextHeader = at[kIp6NextHeader];
  ip.hopLimit = at[kIp6HopLimit];
  ip.src = Address<16>(at + kIp6Src);
  ip.dst = Address<16>(at + kIp6Dst);
  const size_t length = ip.payloadLength;
  const size_t captured = std::min(size - kIpv6Header, length);
  const std::string text = "IPv6 " + Ipv6Text(ip.src.data()) + " > " + Ipv6Text(ip.dst.data()) +
                           Format(" hlim %u len %zu", ip.hopLimit, length);
  if (ip.nextHeader != kProtoTcp && ip.nextHeader != kProtoUdp) {
    d.payload = length;
    d.payloadOffset = base + kIpv6Header;
    d.truncated = captured < length;
    return text + Format(", next header %u, %zu bytes", ip.nextHeader, length);
  }
  return text + Transport(d, ip.nextHeader, PseudoHeaderSum(ip.src, ip.dst, ip.nextHeader, length),
                          at + kIpv6Header, base + kIpv6Header, captured, length, true);
}

// The link headers: fills the link layer and returns its text; *Type is the
// offset of the last type field, or 0 when the headers end early.
std::string Link(Decoded& d, const uint8_t* frame, size_t size, size_t* type) {
  LinkLayer& link = d.link.emplace();
  link.dst = Address<6>(frame + kEthDst);
  link.src = Address<6>(frame + kEthSrc);
  std::string text;
  size_t at = kEthType;
  *type = 0;
  if (Get16(frame + at) <= kMax8023Length) {
    if (size < at + 2 + kSnapHeader) return Stop(d, "802.3 truncated");
    if (!std::equal(std::begin(kSnapLlc), std::end(kSnapLlc), frame + at + 2)) {
      return Stop(d, Format("802.3 without SNAP, %zu bytes", size - at - 2));
    }
    link.snap = true;
    text += "802.3 snap ";
    at += 2 + kSnapType;
  }
  while (Get16(frame + at) == kTypeVlan) {
    if (size < at + 2 + kVlanTag) return text + Stop(d, "VLAN truncated");
    const uint16_t tci = Get16(frame + at + 2 + kVlanTci);
    link.vlans.push_back(tci);
    text += Format("vlan %u ", tci & kVlanIdMask);
    if (tci >> 13) text += Format("pri %u ", tci >> 13);
    at += kVlanTag;
  }
  if (Get16(frame + at) == kTypePppoeSession) {
    if (size < at + 2 + kPppoeHeader + kPppProtocolSize) return text + Stop(d, "PPPoE truncated");
    const uint8_t* pppoe = frame + at + 2;
    if (pppoe[kPppoeVersionType] != kPppoeVersion1Type1 || pppoe[kPppoeCode] != 0) {
      return text + Stop(d, Format("PPPoE bad version/type 0x%02x code 0x%02x", pppoe[kPppoeVersionType],
                                   pppoe[kPppoeCode]));
    }
    link.pppoeSession = Get16(pppoe + kPppoeSession);
    text += Format("pppoe session %u ", *link.pppoeSession);
    at += 2 + kPppoeHeader;
  }
  link.type = Get16(frame + at);
  link.size = at + 2;
  *type = at;
  return text;
}

}  // namespace

Decoded Decode(const uint8_t* frame, size_t size) {
  Decoded d;
  d.size = size;
  if (size < kEthernetHeader) {
    d.text = Stop(d, Format("runt of %zu bytes", size));
    return d;
  }
  d.text = MacText(frame + kEthSrc) + " > " + MacText(frame + kEthDst) + " ";
  size_t typeAt = 0;
  d.text += Link(d, frame, size, &typeAt);
  if (typeAt == 0) return d;
  const LinkLayer& link = *d.link;
  const bool ppp = link.pppoeSession.has_value();
  const uint8_t* body = frame + link.size;
  const size_t rest = size - link.size;
  d.payload = rest;
  d.payloadOffset = link.size;
  if (!ppp && link.type == kTypeArp) {
    d.text += Arp(d, body, rest, link.size);
  } else if (link.type == (ppp ? kPppIpv4 : kTypeIpv4)) {
    d.text += Ipv4Datagram(d, body, rest, link.size);
  } else if (link.type == (ppp ? kPppIpv6 : kTypeIpv6)) {
    d.text += Ipv6Datagram(d, body, rest, link.size);
  } else {
    d.text += Format(ppp ? "ppp protocol 0x%04x, %zu bytes" : "type 0x%04x, %zu bytes", link.type, rest);
  }
  return d;
}

Decoded DecodeIpv4Packet(const uint8_t* packet, size_t size) {
  Decoded d;
  d.size = size;
  d.payload = size;
  d.text = Ipv4Datagram(d, packet, size, 0);
  return d;
}

std::string Describe(const uint8_t* frame, size_t size) { return Decode(frame, size).text; }

}  // namespace frames
