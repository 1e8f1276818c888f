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

uint8_t DefaultProtocol(const Transport& transport) {
  if (std::holds_alternative<TcpFields>(transport)) return kProtoTcp;
  if (std::holds_alternative<UdpFields>(transport)) return kProtoUdp;
  if (std::holds_alternative<IcmpFields>(transport)) return kProtoIcmp;
  return 0;
}

void PutMac(uint8_t* at, const Mac& mac) { std::copy(mac.begin(), mac.end(), at); }
void PutIp(uint8_t* at, const Ipv4& ip) { std::copy(ip.begin(), ip.end(), at); }

void WriteArp(uint8_t* at, const ArpFields& arp, const Mac& ethSrc) {
  Put16(at + kArpHardware, 1);
  Put16(at + kArpProtocol, kTypeIpv4);
  at[kArpHardwareLength] = 6;
  at[kArpProtocolLength] = 4;
  Put16(at + kArpOp, arp.op);
  PutMac(at + kArpSenderMac, arp.senderMac.value_or(ethSrc));
  PutIp(at + kArpSenderIp, arp.senderIp);
  PutMac(at + kArpTargetMac, arp.targetMac);
  PutIp(at + kArpTargetIp, arp.targetIp);
}

// Writes the transport header at Segment (whose payload already follows it)
// and its checksum over Size bytes.
void WriteTransport(uint8_t* segment, size_t size, const Ipv4Fields& ip, const Transport& transport) {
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
    Put16(segment + kTcpChecksum,
          tcp->checksum.value_or(TransportChecksum(ip.src, ip.dst, kProtoTcp, segment, size)));
  } else if (const auto* udp = std::get_if<UdpFields>(&transport)) {
    Put16(segment + kUdpSrcPort, udp->srcPort);
    Put16(segment + kUdpDstPort, udp->dstPort);
    Put16(segment + kUdpLength, udp->length.value_or(static_cast<uint16_t>(size)));
    uint16_t sum = TransportChecksum(ip.src, ip.dst, kProtoUdp, segment, size);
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

}  // namespace

std::string Validate(const FrameFields& fields) {
  if (fields.arp && fields.ipv4) return "a frame has arp or ipv4, not both";
  const bool hasTransport = !std::holds_alternative<std::monostate>(fields.transport);
  if (hasTransport && !fields.ipv4) return "tcp, udp and icmp need ipv4";
  if (!fields.arp && !fields.ipv4 && !fields.eth.type) return "a frame without arp or ipv4 needs a type";
  size_t size = kEthernetHeader + fields.payload.size();
  if (fields.arp) size += kArpSize;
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
    if (const auto* tcp = std::get_if<TcpFields>(&fields.transport)) {
      if (tcp->options.size() % 4 != 0 || tcp->options.size() > kTcpMaxOptions) {
        return "tcp options must be a multiple of 4 bytes, at most 40";
      }
    }
    const size_t datagram = kIpv4Header + ip.options.size() + TransportHeaderSize(fields.transport) +
                            fields.payload.size();
    if (datagram > 0xFFFF && !ip.totalLength) return "the IPv4 datagram is longer than 65535 bytes";
    size += datagram - fields.payload.size();
  }
  if (std::max(size, fields.padTo) > kMaxFrame) return "the frame is longer than 262144 bytes";
  return "";
}

Bytes Build(const FrameFields& fields) {
  Bytes frame(kEthernetHeader);
  PutMac(frame.data() + kEthDst, fields.eth.dst);
  PutMac(frame.data() + kEthSrc, fields.eth.src);
  uint16_t type = fields.arp ? kTypeArp : kTypeIpv4;
  Put16(frame.data() + kEthType, fields.eth.type.value_or(type));

  if (fields.arp) {
    frame.resize(kEthernetHeader + kArpSize + fields.payload.size());
    WriteArp(frame.data() + kEthernetHeader, *fields.arp, fields.eth.src);
    std::copy(fields.payload.begin(), fields.payload.end(), frame.begin() + kEthernetHeader + kArpSize);
  } else if (fields.ipv4) {
    const Ipv4Fields& ip = *fields.ipv4;
    const size_t header = kIpv4Header + ip.options.size();
    const size_t transport = TransportHeaderSize(fields.transport);
    const size_t datagram = header + transport + fields.payload.size();
    const size_t headers = kEthernetHeader + header + transport;
    frame.resize(headers + fields.payload.size());
    std::copy(fields.payload.begin(), fields.payload.end(), frame.begin() + headers);
    uint8_t* at = frame.data() + kEthernetHeader;

    at[kIpVersionLength] = static_cast<uint8_t>(0x40 | header / 4);
    at[kIpTos] = ip.tos;
    Put16(at + kIpTotalLength, ip.totalLength.value_or(static_cast<uint16_t>(datagram)));
    Put16(at + kIpId, ip.id);
    uint16_t fragment = static_cast<uint16_t>(ip.offset / 8);
    if (ip.dontFragment) fragment |= kIpDontFragment;
    if (ip.moreFragments) fragment |= kIpMoreFragments;
    Put16(at + kIpFragment, fragment);
    at[kIpTtl] = ip.ttl;
    at[kIpProtocol] = ip.protocol.value_or(DefaultProtocol(fields.transport));
    PutIp(at + kIpSrc, ip.src);
    PutIp(at + kIpDst, ip.dst);
    std::copy(ip.options.begin(), ip.options.end(), at + kIpv4Header);
    Put16(at + kIpChecksum, ip.checksum.value_or(InternetChecksum(at, header)));
    WriteTransport(at + header, transport + fields.payload.size(), ip, fields.transport);
  } else {
    frame.resize(kEthernetHeader + fields.payload.size());
    std::copy(fields.payload.begin(), fields.payload.end(), frame.begin() + kEthernetHeader);
  }
  if (frame.size() < fields.padTo) frame.resize(fields.padTo, 0);
  return frame;
}

}  // namespace frames
