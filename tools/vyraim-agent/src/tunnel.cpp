#include "tunnel.h"

#include "frames/checksum.h"
#include "frames/wire.h"

namespace vyagent {
namespace {

namespace wire = frames::wire;

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;

// The IPv4 header length, or 0 when the packet is no whole IPv4 packet of
// its own total length.
size_t Ipv4HeaderLength(const uint8_t* p, size_t size) {
  if (size < wire::kIpv4Header || p[wire::kIpVersionLength] >> 4 != 4) return 0;
  const size_t header = size_t{p[wire::kIpVersionLength] & 0x0Fu} * 4;
  const size_t total = wire::Get16(p + wire::kIpTotalLength);
  if (header < wire::kIpv4Header || total < header || total > size) return 0;
  return header;
}

bool Fragment(const uint8_t* ip) {
  const uint16_t field = wire::Get16(ip + wire::kIpFragment);
  return (field & wire::kIpMoreFragments) != 0 || (field & wire::kIpOffsetMask) != 0;
}

}  // namespace

TunnelHeader TunnelHeaderFor(uint8_t protocol, uint8_t icmpType) { return {0, 0, protocol, 0, 0, icmpType, 0, 0}; }

std::optional<EchoRequest> UnwrapEchoRequest(const uint8_t* payload, size_t size, std::string* why) {
  if (size < kTunnelHeaderLength) {
    *why = "shorter than the tunnel header";
    return std::nullopt;
  }
  const uint8_t* ip = payload + kTunnelHeaderLength;
  const size_t rest = size - kTunnelHeaderLength;
  const size_t header = Ipv4HeaderLength(ip, rest);
  if (header == 0) {
    *why = "no whole IPv4 packet after the tunnel header";
    return std::nullopt;
  }
  if (ip[wire::kIpProtocol] != wire::kProtoIcmp || payload[2] != wire::kProtoIcmp) {
    *why = "not ICMP";
    return std::nullopt;
  }
  if (Fragment(ip)) {
    *why = "a fragment";
    return std::nullopt;
  }
  const size_t total = wire::Get16(ip + wire::kIpTotalLength);
  if (total - header < wire::kIcmpHeader || ip[header + wire::kIcmpType] != kEchoRequest) {
    *why = "not an ICMP echo request";
    return std::nullopt;
  }
  EchoRequest echo;
  echo.source = wire::Get32(ip + wire::kIpSrc);
  echo.destination = wire::Get32(ip + wire::kIpDst);
  echo.id = wire::Get16(ip + header + wire::kIcmpId);
  echo.sequence = wire::Get16(ip + header + wire::kIcmpSeq);
  echo.icmp.assign(ip + header, ip + total);
  return echo;
}

std::optional<EchoReply> ReadEchoReply(const uint8_t* p, size_t size) {
  const size_t header = Ipv4HeaderLength(p, size);
  if (header == 0 || p[wire::kIpProtocol] != wire::kProtoIcmp || Fragment(p)) return std::nullopt;
  const size_t total = wire::Get16(p + wire::kIpTotalLength);
  if (total - header < wire::kIcmpHeader || p[header + wire::kIcmpType] != kEchoReply) return std::nullopt;
  EchoReply reply;
  reply.source = wire::Get32(p + wire::kIpSrc);
  reply.id = wire::Get16(p + header + wire::kIcmpId);
  reply.sequence = wire::Get16(p + header + wire::kIcmpSeq);
  return reply;
}

std::vector<uint8_t> WrapReply(const uint8_t* p, size_t size, Address application) {
  const size_t header = Ipv4HeaderLength(p, size);
  if (header == 0) return {};
  const size_t total = wire::Get16(p + wire::kIpTotalLength);
  if (total == header) return {};
  const TunnelHeader tunnel = TunnelHeaderFor(p[wire::kIpProtocol], p[header + wire::kIcmpType]);
  std::vector<uint8_t> out(tunnel.begin(), tunnel.end());
  out.insert(out.end(), p, p + total);
  uint8_t* ip = out.data() + kTunnelHeaderLength;
  wire::Put32(ip + wire::kIpDst, application);
  wire::Put16(ip + wire::kIpChecksum, 0);
  wire::Put16(ip + wire::kIpChecksum, frames::InternetChecksum(ip, header));
  return out;
}

}  // namespace vyagent
