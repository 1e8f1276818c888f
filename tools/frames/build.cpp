#include "frames/build.h"

#include <algorithm>

#include "frames/checksum.h"
#include "frames/wire.h"

namespace frames {
namespace {

using namespace wire;

size_t TransportHeaderSize(const Transport& transport) {
  if (const auto* tcp = std::get_if<TcpFields>(&transport)) return kTcpHeader + tcp->options.size();
  if (std::holds_alternative<UdpFields>(transport)) return kUdpHeader;
  if (std::holds_alternative<IcmpFields>(transport)) return kIcmpHeader;
  return 0;
}

std::optional<uint8_t> TransportProtocol(const Transport& transport) {
  if (std::holds_alternative<TcpFields>(transport)) return kProtoTcp;
  if (std::holds_alternative<UdpFields>(transport)) return kProtoUdp;
  if (std::holds_alternative<IcmpFields>(transport)) return kProtoIcmp;
  return std::nullopt;
}

// The type that the last link header names, from the layer that follows.
std::optional<uint16_t> NetworkType(const FrameFields& fields) {
  if (fields.eth.type) return fields.eth.type;
  const bool ppp = fields.link.pppoeSession.has_value();
  if (fields.arp) return ppp ? std::nullopt : std::optional<uint16_t>(kTypeArp);
  if (fields.ipv4) return ppp ? kPppIpv4 : kTypeIpv4;
  if (fields.ipv6) return ppp ? kPppIpv6 : kTypeIpv6;
  return std::nullopt;
}

size_t LinkHeaderSize(const LinkFields& link) {
  size_t size = kEthernetHeader + link.vlans.size() * kVlanTag;
  if (link.snap) size += kSnapHeader;
  if (link.pppoeSession) size += kPppoeHeader + kPppProtocolSize;
  return size;
}

// Bytes after the network header: the transport header and the payload.
size_t NetworkPayloadSize(const FrameFields& fields) {
  return TransportHeaderSize(fields.transport) + fields.payload.size();
}

size_t NetworkSize(const FrameFields& fields) {
  if (fields.arp) return kArpSize + fields.payload.size();
  if (fields.ipv4) return kIpv4Header + fields.ipv4->options.size() + NetworkPayloadSize(fields);
  if (fields.ipv6) return kIpv6Header + fields.ipv6->extensions.size() + NetworkPayloadSize(fields);
  return fields.payload.size();
}

void PutMac(uint8_t* at, const Mac& mac) { std::copy(mac.begin(), mac.end(), at); }

template <size_t N>
void PutAddress(uint8_t* at, const std::array<uint8_t, N>& ip) {
  std::copy(ip.begin(), ip.end(), at);
}

// Writes the link headers for a network layer of Body bytes; returns where
// the network layer starts.
uint8_t* WriteLink(uint8_t* frame, const EthernetFields& eth, const LinkFields& link, uint16_t type,
                   size_t body) {
  PutMac(frame + kEthDst, eth.dst);
  PutMac(frame + kEthSrc, eth.src);
  uint8_t* at = frame + kEthType;
  if (link.snap) {
    // The 802.3 length counts what follows it, padding aside.
    Put16(at, static_cast<uint16_t>(LinkHeaderSize(link) - kEthernetHeader + body));
    std::copy(std::begin(kSnapLlc), std::end(kSnapLlc), at + 2);
    at += kSnapType + 2;
  }
  for (uint16_t tci : link.vlans) {
    Put16(at, kTypeVlan);
    Put16(at + 2 + kVlanTci, tci);
    at += kVlanTag;
  }
  if (link.pppoeSession) {
    Put16(at, kTypePppoeSession);
    uint8_t* pppoe = at + 2;
    pppoe[kPppoeVersionType] = kPppoeVersion1Type1;
    pppoe[kPppoeCode] = 0;  // session data
    Put16(pppoe + kPppoeSession, *link.pppoeSession);
    Put16(pppoe + kPppoeLength, static_cast<uint16_t>(kPppProtocolSize + body));
    at += 2 + kPppoeHeader;
  }
  Put16(at, type);
  return at + 2;
}

void WriteArp(uint8_t* at, const ArpFields& arp, const Mac& ethSrc) {
  Put16(at + kArpHardware, 1);
  Put16(at + kArpProtocol, kTypeIpv4);
  at[kArpHardwareLength] = 6;
  at[kArpProtocolLength] = 4;
  Put16(at + kArpOp, arp.op);
  PutMac(at + kArpSenderMac, arp.senderMac.value_or(ethSrc));
  PutAddress(at + kArpSenderIp, arp.senderIp);
  PutMac(at + kArpTargetMac, arp.targetMac);
  PutAddress(at + kArpTargetIp, arp.targetIp);
}

// Writes the transport header at Segment (whose payload already follows it)
// and its checksum over Size bytes, starting from the pseudo-header's Sum.
void WriteTransport(uint8_t* segment, size_t size, uint32_t pseudo, const Transport& transport) {
  if (const auto* tcp = std::get_if<TcpFields>(&transport)) {
    Put16(segment + kTcpSrcPort, tcp->srcPort);
    Put16(segment + kTcpDstPort, tcp->dstPort);
    Put32(segment + kTcpSeq, tcp->seq);
    Put32(segment + kTcpAck, tcp->ack);
    segment[kTcpDataOffset] = static_cast<uint8_t>((kTcpHeader + tcp->options.size()) / 4 << 4);
    segment[kTcpFlags] = tcp->flags;
    Put16(segment + kTcpWindow, tcp->window);
    Put16(segment + kTcpUrgent, tcp->urgent);
    std::copy(tcp->options.begin(), tcp->options.end(), segment + kTcpHeader);
    Put16(segment + kTcpChecksum, tcp->checksum.value_or(FoldChecksum(SumWords(segment, size, pseudo))));
  } else if (const auto* udp = std::get_if<UdpFields>(&transport)) {
    Put16(segment + kUdpSrcPort, udp->srcPort);
    Put16(segment + kUdpDstPort, udp->dstPort);
    Put16(segment + kUdpLength, udp->length.value_or(static_cast<uint16_t>(size)));
    uint16_t sum = FoldChecksum(SumWords(segment, size, pseudo));
    // A computed zero goes out as all ones: zero means "no checksum".
    if (sum == 0) sum = 0xFFFF;
    Put16(segment + kUdpChecksum, udp->checksum.value_or(sum));
  } else if (const auto* icmp = std::get_if<IcmpFields>(&transport)) {
    segment[kIcmpType] = icmp->type;
    segment[kIcmpCode] = icmp->code;
    Put16(segment + kIcmpId, icmp->id);
    Put16(segment + kIcmpSeq, icmp->seq);
    Put16(segment + kIcmpChecksum, icmp->checksum.value_or(InternetChecksum(segment, size)));
  }
}

// The IPv4 header at At, whose transport and payload already follow it.
void WriteIpv4(uint8_t* at, const FrameFields& fields) {
  const Ipv4Fields& ip = *fields.ipv4;
  const size_t header = kIpv4Header + ip.options.size();
  const size_t segment = NetworkPayloadSize(fields);
  at[kIpVersionLength] = static_cast<uint8_t>(0x40 | header / 4);
  at[kIpTos] = ip.tos;
  Put16(at + kIpTotalLength, ip.totalLength.value_or(static_cast<uint16_t>(header + segment)));
  Put16(at + kIpId, ip.id);
  uint16_t fragment = static_cast<uint16_t>(ip.offset / 8);
  if (ip.dontFragment) fragment |= kIpDontFragment;
  if (ip.moreFragments) fragment |= kIpMoreFragments;
  Put16(at + kIpFragment, fragment);
  at[kIpTtl] = ip.ttl;
  at[kIpProtocol] = ip.protocol.value_or(TransportProtocol(fields.transport).value_or(0));
  PutAddress(at + kIpSrc, ip.src);
  PutAddress(at + kIpDst, ip.dst);
  std::copy(ip.options.begin(), ip.options.end(), at + kIpv4Header);
  Put16(at + kIpChecksum, ip.checksum.value_or(InternetChecksum(at, header)));
  const uint8_t protocol = TransportProtocol(fields.transport).value_or(0);
  WriteTransport(at + header, segment, PseudoHeaderSum(ip.src, ip.dst, protocol, segment), fields.transport);
}

void WriteIpv6(uint8_t* at, const FrameFields& fields) {
  const Ipv6Fields& ip = *fields.ipv6;
  const size_t header = kIpv6Header + ip.extensions.size();
  const size_t segment = NetworkPayloadSize(fields);
  Put32(at + kIp6VersionClassFlow,
        6u << 28 | static_cast<uint32_t>(ip.trafficClass) << 20 | (ip.flowLabel & 0xFFFFF));
  Put16(at + kIp6PayloadLength,
        ip.payloadLength.value_or(static_cast<uint16_t>(ip.extensions.size() + segment)));
  at[kIp6NextHeader] = ip.nextHeader.value_or(TransportProtocol(fields.transport).value_or(kProtoNone));
  at[kIp6HopLimit] = ip.hopLimit;
  PutAddress(at + kIp6Src, ip.src);
  PutAddress(at + kIp6Dst, ip.dst);
  std::copy(ip.extensions.begin(), ip.extensions.end(), at + kIpv6Header);
  const uint8_t protocol = TransportProtocol(fields.transport).value_or(0);
  WriteTransport(at + header, segment, PseudoHeaderSum(ip.src, ip.dst, protocol, segment), fields.transport);
}

}  // namespace

std::string Validate(const FrameFields& fields) {
  if ((fields.arp ? 1 : 0) + (fields.ipv4 ? 1 : 0) + (fields.ipv6 ? 1 : 0) > 1) {
    return "a frame has one of arp, ipv4 and ipv6";
  }
  const bool hasTransport = !std::holds_alternative<std::monostate>(fields.transport);
  // Said as the runner's users know it: their frame objects have no IPv6.
  if (hasTransport && !fields.ipv4 && !fields.ipv6) return "tcp, udp and icmp need ipv4";
  if (fields.ipv6 && std::holds_alternative<IcmpFields>(fields.transport)) {
    return "icmp is built over ipv4 only";
  }
  if (!NetworkType(fields)) {
    return fields.link.pppoeSession ? "a pppoe frame without ipv4 or ipv6 needs a type"
                                   : "a frame without arp, ipv4 or ipv6 needs a type";
  }
  if (const auto* tcp = std::get_if<TcpFields>(&fields.transport)) {
    if (tcp->options.size() % 4 != 0 || tcp->options.size() > kTcpMaxOptions) {
      return "tcp options must be a multiple of 4 bytes, at most 40";
    }
  }
  if (fields.ipv4) {
    const Ipv4Fields& ip = *fields.ipv4;
    if (ip.options.size() % 4 != 0 || ip.options.size() > kIpv4MaxOptions) {
      return "ipv4 options must be a multiple of 4 bytes, at most 40";
    }
    if (ip.offset % 8 != 0 || ip.offset / 8 > kIpOffsetMask) {
      return "ipv4 offset must be a multiple of 8, at most 65528";
    }
    if (ip.offset != 0 && hasTransport) {
      return "a fragment with an offset has no transport header: give its bytes as payload";
    }
    if (NetworkSize(fields) > 0xFFFF && !ip.totalLength) return "the IPv4 datagram is longer than 65535 bytes";
  }
  if (fields.ipv6) {
    const Ipv6Fields& ip = *fields.ipv6;
    if (ip.extensions.size() % kIpv6ExtensionUnit != 0) {
      return "ipv6 extension headers must be a multiple of 8 bytes";
    }
    if (NetworkSize(fields) - kIpv6Header > 0xFFFF && !ip.payloadLength) {
      return "the IPv6 payload is longer than 65535 bytes";
    }
  }
  const size_t size = LinkHeaderSize(fields.link) + NetworkSize(fields);
  if (fields.link.snap && size - kEthernetHeader > kMax8023Length) {
    return "an 802.3 frame carries at most 1500 bytes";
  }
  if (std::max(size, fields.padTo) > kMaxFrame) return "the frame is longer than 262144 bytes";
  return "";
}

Bytes Build(const FrameFields& fields) {
  const size_t body = NetworkSize(fields);
  Bytes frame(LinkHeaderSize(fields.link) + body);
  uint8_t* at = WriteLink(frame.data(), fields.eth, fields.link, NetworkType(fields).value_or(0), body);
  // The payload first: the transport checksums cover it.
  std::copy(fields.payload.begin(), fields.payload.end(), frame.end() - static_cast<long>(fields.payload.size()));
  if (fields.arp) {
    WriteArp(at, *fields.arp, fields.eth.src);
  } else if (fields.ipv4) {
    WriteIpv4(at, fields);
  } else if (fields.ipv6) {
    WriteIpv6(at, fields);
  }
  if (frame.size() < fields.padTo) frame.resize(fields.padTo, 0);
  return frame;
}

}  // namespace frames
