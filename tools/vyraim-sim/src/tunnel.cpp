#include "tunnel.h"

#include <algorithm>

namespace sim {
namespace {

constexpr size_t kIpv4Header = 20;
constexpr uint8_t kIcmp = 1;

std::string ProtocolName(uint8_t protocol) {
  switch (protocol) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    default: return "proto " + std::to_string(protocol);
  }
}

// The plug-in's own form: only the protocol and the type's low byte set.
bool PlainHeader(const TunnelHeader& h) {
  return h[0] == 0 && h[1] == 0 && h[3] == 0 && h[4] == 0 && h[6] == 0 && h[7] == 0;
}

}  // namespace

TunnelHeader TunnelHeaderFor(const frames::Bytes& inner) {
  TunnelHeader header{};
  if (inner.size() < kIpv4Header) return header;
  header[2] = inner[9];
  const size_t transport = static_cast<size_t>(inner[0] & 0xF) * 4;
  if (inner[9] == kIcmp && transport >= kIpv4Header && transport < inner.size()) header[5] = inner[transport];
  return header;
}

std::optional<Wrapped> FindWrapped(const frames::Bytes& frame, const AgentView& agent) {
  if (agent.tunnelPort == 0) return std::nullopt;
  const frames::Decoded d = frames::Decode(frame);
  if (!d.ipv4 || !d.udp || d.ipv4->offset != 0) return std::nullopt;
  if (d.udp->srcPort != agent.tunnelPort && d.udp->dstPort != agent.tunnelPort) return std::nullopt;
  if (d.ipv4->src != agent.ip && d.ipv4->dst != agent.ip) return std::nullopt;
  // What this frame holds of the payload: a first fragment holds only its part.
  const size_t start = d.payloadOffset;
  if (start > frame.size()) return std::nullopt;
  const size_t held = std::min(d.payload, frame.size() - start);
  if (held < kTunnelHeaderLength + kIpv4Header || frame[start + kTunnelHeaderLength] >> 4 != 4) return std::nullopt;
  Wrapped wrapped;
  std::copy(frame.begin() + static_cast<std::ptrdiff_t>(start),
            frame.begin() + static_cast<std::ptrdiff_t>(start + kTunnelHeaderLength), wrapped.header.begin());
  wrapped.inner.assign(frame.begin() + static_cast<std::ptrdiff_t>(start + kTunnelHeaderLength),
                       frame.begin() + static_cast<std::ptrdiff_t>(start + held));
  wrapped.decoded = frames::DecodeIpv4Packet(wrapped.inner.data(), wrapped.inner.size());
  return wrapped;
}

std::string WrappedText(const Wrapped& w, bool toAgent) {
  std::string text = toAgent ? "wrapped to agent (tunnel " : "wrapped from agent (tunnel ";
  if (PlainHeader(w.header)) {
    text.append(ProtocolName(w.header[2])).append(" type ").append(std::to_string(w.header[5]));
  } else {
    text.append("header ").append(frames::HexText(w.header.data(), w.header.size()));
  }
  return text.append("): ").append(w.decoded.text);
}

nlohmann::ordered_json WrappedJson(const Wrapped& w, bool toAgent) {
  nlohmann::ordered_json j;
  j["direction"] = toAgent ? "to_agent" : "from_agent";
  j["header"] = frames::HexText(w.header.data(), w.header.size());
  j["header_protocol"] = w.header[2];
  j["header_icmp_type"] = w.header[4] << 8 | w.header[5];
  j["packet"] = frames::HexText(w.inner);
  if (const auto& ip = w.decoded.ipv4) {
    j["src"] = frames::Ipv4Text(ip->src.data());
    j["dst"] = frames::Ipv4Text(ip->dst.data());
    j["protocol"] = ip->protocol;
  }
  if (const auto& icmp = w.decoded.icmp) {
    nlohmann::ordered_json i;
    i["type"] = icmp->type;
    i["code"] = icmp->code;
    if (icmp->type == 0 || icmp->type == 8) {
      i["id"] = icmp->id;
      i["seq"] = icmp->seq;
    }
    j["icmp"] = i;
  }
  return j;
}

}  // namespace sim
