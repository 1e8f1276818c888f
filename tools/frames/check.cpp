#include "frames/check.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "frames/checksum.h"
#include "frames/wire.h"

namespace frames::check {
namespace {

void Expect(Mismatches& out, const std::string& what, uint64_t got, uint64_t want) {
  if (got == want) return;
  out.push_back(what + " is " + std::to_string(got) + ", want " + std::to_string(want));
}

void ExpectFlag(Mismatches& out, const std::string& what, bool got, bool want) {
  if (got != want) out.push_back(what + " is " + (got ? "set" : "clear") + ", want " + (want ? "set" : "clear"));
}

std::string Hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

void ExpectHex(Mismatches& out, const std::string& what, uint16_t got, uint16_t want) {
  if (got != want) out.push_back(what + " is " + Hex16(got) + ", want " + Hex16(want));
}

// Compares an address with the text a test gave, read by Parse.
template <typename Address, typename Parse, typename Text>
void ExpectAddress(Mismatches& out, const std::string& what, const Address& got, const std::string& want,
                   Parse parse, Text text) {
  const auto parsed = parse(want);
  if (!parsed) {
    out.push_back(what + ": \"" + want + "\" is no address of this kind");
  } else if (*parsed != got) {
    out.push_back(what + " is " + text(got.data()) + ", want " + want);
  }
}

void ExpectMac(Mismatches& out, const std::string& what, const Mac& got, const std::string& want) {
  ExpectAddress(out, what, got, want, ParseMac, MacText);
}
void ExpectIpv4(Mismatches& out, const std::string& what, const frames::Ipv4& got, const std::string& want) {
  ExpectAddress(out, what, got, want, ParseIpv4, Ipv4Text);
}
void ExpectIpv6(Mismatches& out, const std::string& what, const frames::Ipv6& got, const std::string& want) {
  ExpectAddress(out, what, got, want, ParseIpv6, Ipv6Text);
}

std::string FlagText(uint8_t flags) {
  if (flags == 0) return "[none]";
  std::string text = "[";
  for (int bit = 0; bit < 8; bit++) {
    if (flags & (1 << bit)) text += wire::kTcpFlagLetters[bit];
  }
  text += ']';
  return text;
}

std::string IdsText(const std::vector<uint16_t>& ids) {
  if (ids.empty()) return "[none]";
  std::string text = "[";
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  text += ']';
  return text;
}

// Long byte strings are cut: the first difference is what a reader needs.
std::string ShortHex(const uint8_t* data, size_t size) {
  constexpr size_t kShown = 32;
  return HexText(data, std::min(size, kShown)) + (size > kShown ? "..." : "");
}

void ExpectSum(Mismatches& out, const char* layer, const SumVerdict& sum, const Decoded& decoded) {
  const std::string what = std::string(layer) + " checksum";
  if (sum.state == SumState::Bad) {
    out.push_back(what + " is " + Hex16(sum.stored) + ", want " + Hex16(sum.want));
  } else if (sum.state == SumState::Truncated) {
    out.push_back(what + " cannot be checked: " +
                  (decoded.problem.empty() ? std::string("the capture ends early") : decoded.problem));
  }
}

}  // namespace

void Src::operator()(const LinkLayer& link, Mismatches& out) const {
  ExpectMac(out, "Ethernet source", link.src, address);
}
void Src::operator()(const Ipv4Layer& ip, Mismatches& out) const { ExpectIpv4(out, "IPv4 source", ip.src, address); }
void Src::operator()(const Ipv6Layer& ip, Mismatches& out) const { ExpectIpv6(out, "IPv6 source", ip.src, address); }
void Dst::operator()(const LinkLayer& link, Mismatches& out) const {
  ExpectMac(out, "Ethernet destination", link.dst, address);
}
void Dst::operator()(const Ipv4Layer& ip, Mismatches& out) const {
  ExpectIpv4(out, "IPv4 destination", ip.dst, address);
}
void Dst::operator()(const Ipv6Layer& ip, Mismatches& out) const {
  ExpectIpv6(out, "IPv6 destination", ip.dst, address);
}

void Type::operator()(const LinkLayer& link, Mismatches& out) const {
  ExpectHex(out, link.pppoeSession ? "PPP protocol" : "Ethernet type", link.type, value);
}
void Type::operator()(const IcmpLayer& icmp, Mismatches& out) const { Expect(out, "ICMP type", icmp.type, value); }

void Vlans::operator()(const LinkLayer& link, Mismatches& out) const {
  std::vector<uint16_t> got;
  for (uint16_t tci : link.vlans) got.push_back(tci & wire::kVlanIdMask);
  if (got != ids) out.push_back("VLAN ids are " + IdsText(got) + ", want " + IdsText(ids));
}

void Op::operator()(const ArpLayer& arp, Mismatches& out) const { Expect(out, "ARP operation", arp.op, value); }
void SenderIp::operator()(const ArpLayer& arp, Mismatches& out) const {
  ExpectIpv4(out, "ARP sender", arp.senderIp, address);
}
void TargetIp::operator()(const ArpLayer& arp, Mismatches& out) const {
  ExpectIpv4(out, "ARP target", arp.targetIp, address);
}

void SenderMac::operator()(const ArpLayer& arp, Mismatches& out) const {
  ExpectMac(out, "ARP sender MAC", arp.senderMac, address);
}
void TargetMac::operator()(const ArpLayer& arp, Mismatches& out) const {
  ExpectMac(out, "ARP target MAC", arp.targetMac, address);
}

void Protocol::operator()(const Ipv4Layer& ip, Mismatches& out) const {
  Expect(out, "IPv4 protocol", ip.protocol, value);
}
void Protocol::operator()(const Ipv6Layer& ip, Mismatches& out) const {
  Expect(out, "IPv6 next header", ip.nextHeader, value);
}
void Ttl::operator()(const Ipv4Layer& ip, Mismatches& out) const { Expect(out, "IPv4 time to live", ip.ttl, value); }
void Ttl::operator()(const Ipv6Layer& ip, Mismatches& out) const { Expect(out, "IPv6 hop limit", ip.hopLimit, value); }
void Id::operator()(const Ipv4Layer& ip, Mismatches& out) const { Expect(out, "IPv4 identification", ip.id, value); }
void Id::operator()(const IcmpLayer& icmp, Mismatches& out) const { Expect(out, "ICMP identifier", icmp.id, value); }
void Tos::operator()(const Ipv4Layer& ip, Mismatches& out) const { Expect(out, "IPv4 type of service", ip.tos, value); }
void DontFragment::operator()(const Ipv4Layer& ip, Mismatches& out) const {
  ExpectFlag(out, "IPv4 don't-fragment flag", ip.dontFragment, value);
}
void FragmentOffset::operator()(const Ipv4Layer& ip, Mismatches& out) const {
  Expect(out, "IPv4 fragment offset", ip.offset, value);
}
void MoreFragments::operator()(const Ipv4Layer& ip, Mismatches& out) const {
  ExpectFlag(out, "IPv4 more-fragments flag", ip.moreFragments, value);
}

void Length::operator()(const Ipv4Layer& ip, Mismatches& out) const {
  Expect(out, "IPv4 total length", ip.totalLength, value);
}
void Length::operator()(const Ipv6Layer& ip, Mismatches& out) const {
  Expect(out, "IPv6 payload length", ip.payloadLength, value);
}
void Length::operator()(const UdpLayer& udp, Mismatches& out) const { Expect(out, "UDP length", udp.length, value); }

void SrcPort::operator()(const TcpLayer& tcp, Mismatches& out) const {
  Expect(out, "TCP source port", tcp.srcPort, value);
}
void SrcPort::operator()(const UdpLayer& udp, Mismatches& out) const {
  Expect(out, "UDP source port", udp.srcPort, value);
}
void DstPort::operator()(const TcpLayer& tcp, Mismatches& out) const {
  Expect(out, "TCP destination port", tcp.dstPort, value);
}
void DstPort::operator()(const UdpLayer& udp, Mismatches& out) const {
  Expect(out, "UDP destination port", udp.dstPort, value);
}

void Flags::operator()(const TcpLayer& tcp, Mismatches& out) const {
  uint8_t want = 0;
  for (char letter : set) {
    const char* at = std::find(std::begin(wire::kTcpFlagLetters), std::end(wire::kTcpFlagLetters) - 1, letter);
    if (at == std::end(wire::kTcpFlagLetters) - 1) {
      out.push_back(std::string("TCP flags: '") + letter + "' is none of " + wire::kTcpFlagLetters);
      return;
    }
    want = static_cast<uint8_t>(want | 1 << (at - wire::kTcpFlagLetters));
  }
  if (tcp.flags != want) out.push_back("TCP flags are " + FlagText(tcp.flags) + ", want " + FlagText(want));
}
void Seq::operator()(const TcpLayer& tcp, Mismatches& out) const { Expect(out, "TCP sequence number", tcp.seq, value); }
void Seq::operator()(const IcmpLayer& icmp, Mismatches& out) const {
  Expect(out, "ICMP sequence number", icmp.seq, value);
}
void Ack::operator()(const TcpLayer& tcp, Mismatches& out) const { Expect(out, "TCP acknowledgment", tcp.ack, value); }
void Window::operator()(const TcpLayer& tcp, Mismatches& out) const { Expect(out, "TCP window", tcp.window, value); }
void Code::operator()(const IcmpLayer& icmp, Mismatches& out) const { Expect(out, "ICMP code", icmp.code, value); }

namespace detail {

void Missing(const char* layer, const Decoded& decoded, Mismatches& out) {
  out.push_back(std::string("no ") + layer + " header" +
                (decoded.problem.empty() ? std::string(" in the frame") : ": " + decoded.problem));
}

}  // namespace detail

Check ChecksumsValid() {
  return [](const Frame& frame, Mismatches& out) {
    const Decoded& d = frame.decoded;
    if (d.ipv4) ExpectSum(out, "IPv4", d.ipv4->checksum, d);
    if (d.tcp) ExpectSum(out, "TCP", d.tcp->checksum, d);
    if (d.udp) ExpectSum(out, "UDP", d.udp->checksum, d);
    if (d.icmp) ExpectSum(out, "ICMP", d.icmp->checksum, d);
  };
}

Check Payload(Bytes bytes) {
  return [want = std::move(bytes)](const Frame& frame, Mismatches& out) {
    const Decoded& d = frame.decoded;
    if (!d.problem.empty()) {
      out.push_back("no payload read: " + d.problem);
      return;
    }
    const size_t captured = std::min(d.payload, frame.size - std::min(frame.size, d.payloadOffset));
    const uint8_t* at = frame.data + d.payloadOffset;
    if (captured < d.payload) {
      out.push_back("payload is truncated: " + std::to_string(captured) + " of " + std::to_string(d.payload) +
                    " bytes captured");
    } else if (!std::equal(at, at + captured, want.begin(), want.end())) {
      out.push_back("payload is " + ShortHex(at, captured) + " (" + std::to_string(captured) + " bytes), want " +
                    ShortHex(want.data(), want.size()) + " (" + std::to_string(want.size()) + " bytes)");
    }
  };
}

Check SameAs(Bytes expected) {
  return [want = std::move(expected)](const Frame& frame, Mismatches& out) {
    const auto [got, wanted] = std::mismatch(frame.data, frame.data + frame.size, want.begin(), want.end());
    if (got == frame.data + frame.size && wanted == want.end()) return;
    const size_t at = static_cast<size_t>(got - frame.data);
    std::string line;
    if (got == frame.data + frame.size || wanted == want.end()) {
      line = "frame is " + std::to_string(frame.size) + " bytes, want " + std::to_string(want.size());
    } else {
      char text[64];
      std::snprintf(text, sizeof text, "frame differs at byte %zu (0x%02x, want 0x%02x)", at, *got, *wanted);
      line = text;
    }
    out.push_back(line + "; want " + Describe(want.data(), want.size()));
  };
}

Reassembled CheckReassembled(const std::vector<Bytes>& frames) {
  struct Datagram {
    frames::Ipv4 src{}, dst{};
    uint8_t protocol = 0;
    uint16_t id = 0;
    std::map<size_t, Bytes> pieces;  // by offset
    std::optional<size_t> end;       // where the last fragment ends
  };
  std::map<std::tuple<frames::Ipv4, frames::Ipv4, uint8_t, uint16_t>, Datagram> datagrams;
  for (const Bytes& frame : frames) {
    const Decoded d = Decode(frame);
    if (!d.ipv4 || !d.link || (!d.ipv4->moreFragments && d.ipv4->offset == 0)) continue;
    const Ipv4Layer& ip = *d.ipv4;
    const size_t start = d.link->size + ip.headerSize;
    if (ip.totalLength < ip.headerSize || start + (ip.totalLength - ip.headerSize) > frame.size()) continue;
    Datagram& datagram = datagrams[{ip.src, ip.dst, ip.protocol, ip.id}];
    datagram.src = ip.src;
    datagram.dst = ip.dst;
    datagram.protocol = ip.protocol;
    datagram.id = ip.id;
    const auto first = frame.begin() + static_cast<std::ptrdiff_t>(start);
    datagram.pieces[ip.offset].assign(first, first + (ip.totalLength - ip.headerSize));
    if (!ip.moreFragments) datagram.end = ip.offset + (ip.totalLength - ip.headerSize);
  }
  Reassembled result;
  for (const auto& [key, datagram] : datagrams) {
    if (!datagram.end) continue;
    Bytes whole;
    for (const auto& [offset, piece] : datagram.pieces) {
      if (offset > whole.size()) break;
      if (offset + piece.size() > whole.size()) {
        whole.insert(whole.end(), piece.begin() + static_cast<std::ptrdiff_t>(whole.size() - offset), piece.end());
      }
    }
    if (whole.size() != *datagram.end) continue;
    result.whole++;
    const std::string name = "datagram " + std::to_string(datagram.id) + " " + Ipv4Text(datagram.src.data()) +
                             " > " + Ipv4Text(datagram.dst.data());
    uint16_t residue = 0;
    if (datagram.protocol == wire::kProtoUdp && whole.size() >= wire::kUdpHeader) {
      if (wire::Get16(whole.data() + wire::kUdpChecksum) == 0) continue;
      residue = TransportChecksum(datagram.src, datagram.dst, datagram.protocol, whole.data(), whole.size());
    } else if (datagram.protocol == wire::kProtoTcp && whole.size() >= wire::kTcpHeader) {
      residue = TransportChecksum(datagram.src, datagram.dst, datagram.protocol, whole.data(), whole.size());
    } else if (datagram.protocol == wire::kProtoIcmp && whole.size() >= wire::kIcmpHeader) {
      residue = InternetChecksum(whole.data(), whole.size());
    } else {
      continue;
    }
    if (residue != 0) {
      result.wrong.push_back(name + ": the checksum over its " + std::to_string(whole.size()) + " bytes is wrong");
    }
  }
  return result;
}

Mismatches Differences(const uint8_t* frame, size_t size, const std::vector<Check>& checks) {
  const Frame subject{frame, size, Decode(frame, size)};
  Mismatches out;
  for (const Check& check : checks) check(subject, out);
  return out;
}

}  // namespace frames::check
