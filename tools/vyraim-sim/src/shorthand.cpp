#include "shorthand.h"

#include <cctype>

#include "frames/build.h"
#include "frames/wire.h"

namespace sim {
namespace {

using frames::Bytes;

frames::Mac MacField(Reader& r, const char* key) {
  const std::string text = r.String(key);
  const auto mac = frames::ParseMac(text);
  if (!mac) r.Fail(key, "must be a MAC address such as \"02:00:00:00:00:01\"");
  return *mac;
}

frames::Ipv4 IpField(Reader& r, const char* key) {
  const std::string text = r.String(key);
  const auto ip = frames::ParseIpv4(text);
  if (!ip) r.Fail(key, "must be an IPv4 address such as \"10.0.0.5\"");
  return *ip;
}

Bytes HexField(Reader& r, const char* key) {
  const Json* value = r.Find(key);
  if (!value) return {};
  return ReadHex(*value, r.Path(key));
}

template <typename T>
T Small(Reader& r, const char* key, T fallback) {
  constexpr uint64_t max = static_cast<uint64_t>(static_cast<T>(~T{0}));
  return static_cast<T>(r.OptUnsigned(key, max).value_or(fallback));
}

template <typename T>
std::optional<T> OptSmall(Reader& r, const char* key) {
  constexpr uint64_t max = static_cast<uint64_t>(static_cast<T>(~T{0}));
  const auto value = r.OptUnsigned(key, max);
  if (!value) return std::nullopt;
  return static_cast<T>(*value);
}

// "SA" or a number.
uint8_t TcpFlags(Reader& r, const char* key) {
  const Json* value = r.Find(key);
  if (!value) return 0;
  if (value->is_string()) {
    const std::string& letters = value->get_ref<const std::string&>();
    if (letters.starts_with("0x") || letters.starts_with("0X")) return Small<uint8_t>(r, key, 0);
    uint8_t flags = 0;
    for (char c : letters) {
      const std::string_view all = frames::wire::kTcpFlagLetters;
      const size_t bit = all.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      if (bit == std::string_view::npos) r.Fail(key, "must be letters of FSRPAUEC or a number");
      flags = static_cast<uint8_t>(flags | 1u << bit);
    }
    return flags;
  }
  return Small<uint8_t>(r, key, 0);
}

Reader Sub(const Json& parent, const char* key, const std::string& prefix) {
  const Json& object = parent.at(key);
  const std::string name = prefix + key;
  if (!object.is_object()) throw InputError("\"" + name + "\" must be an object");
  return Reader(object, "\"" + name + "\"", name + ".");
}

frames::ArpFields Arp(Reader r) {
  frames::ArpFields arp;
  if (const Json* op = r.Find("op")) {
    if (op->is_string() && *op == "request") {
      arp.op = 1;
    } else if (op->is_string() && *op == "reply") {
      arp.op = 2;
    } else if (auto number = Reader::UnsignedValue(*op, 0xFFFF)) {
      arp.op = static_cast<uint16_t>(*number);
    } else {
      r.Fail("op", "must be \"request\", \"reply\" or a number");
    }
  }
  if (r.Has("sender_mac")) arp.senderMac = MacField(r, "sender_mac");
  arp.senderIp = IpField(r, "sender_ip");
  if (r.Has("target_mac")) arp.targetMac = MacField(r, "target_mac");
  arp.targetIp = IpField(r, "target_ip");
  r.Finish();
  return arp;
}

frames::Ipv4Fields Ipv4(Reader r) {
  frames::Ipv4Fields ip;
  ip.src = IpField(r, "src");
  ip.dst = IpField(r, "dst");
  ip.tos = Small<uint8_t>(r, "tos", 0);
  ip.ttl = Small<uint8_t>(r, "ttl", 64);
  ip.id = Small<uint16_t>(r, "id", 0);
  ip.dontFragment = r.OptBool("df").value_or(false);
  ip.moreFragments = r.OptBool("mf").value_or(false);
  ip.offset = Small<uint16_t>(r, "offset", 0);
  ip.protocol = OptSmall<uint8_t>(r, "proto");
  ip.options = HexField(r, "options");
  ip.totalLength = OptSmall<uint16_t>(r, "length");
  ip.checksum = OptSmall<uint16_t>(r, "checksum");
  r.Finish();
  return ip;
}

frames::TcpFields Tcp(Reader r) {
  frames::TcpFields tcp;
  tcp.srcPort = static_cast<uint16_t>(r.Unsigned("sport", 0xFFFF));
  tcp.dstPort = static_cast<uint16_t>(r.Unsigned("dport", 0xFFFF));
  tcp.seq = Small<uint32_t>(r, "seq", 0);
  tcp.ack = Small<uint32_t>(r, "ack", 0);
  tcp.flags = TcpFlags(r, "flags");
  tcp.window = Small<uint16_t>(r, "window", 65535);
  tcp.urgent = Small<uint16_t>(r, "urgent", 0);
  tcp.options = HexField(r, "options");
  tcp.checksum = OptSmall<uint16_t>(r, "checksum");
  r.Finish();
  return tcp;
}

frames::UdpFields Udp(Reader r) {
  frames::UdpFields udp;
  udp.srcPort = static_cast<uint16_t>(r.Unsigned("sport", 0xFFFF));
  udp.dstPort = static_cast<uint16_t>(r.Unsigned("dport", 0xFFFF));
  udp.length = OptSmall<uint16_t>(r, "length");
  udp.checksum = OptSmall<uint16_t>(r, "checksum");
  r.Finish();
  return udp;
}

frames::IcmpFields Icmp(Reader r) {
  frames::IcmpFields icmp;
  icmp.type = Small<uint8_t>(r, "type", 8);
  icmp.code = Small<uint8_t>(r, "code", 0);
  icmp.id = Small<uint16_t>(r, "id", 0);
  icmp.seq = Small<uint16_t>(r, "seq", 0);
  icmp.checksum = OptSmall<uint16_t>(r, "checksum");
  r.Finish();
  return icmp;
}

Bytes Shorthand(const Json& object, const std::string& key) {
  const std::string prefix = key + ".";
  Reader r(object, "\"" + key + "\"", prefix);
  frames::FrameFields fields;
  fields.eth.dst = r.Has("dst") ? MacField(r, "dst") : frames::kBroadcast;
  if (r.Has("src")) fields.eth.src = MacField(r, "src");
  fields.eth.type = OptSmall<uint16_t>(r, "type");
  if (r.Find("arp")) fields.arp = Arp(Sub(object, "arp", prefix));
  if (r.Find("ipv4")) fields.ipv4 = Ipv4(Sub(object, "ipv4", prefix));
  int transports = 0;
  if (r.Find("tcp")) fields.transport = Tcp(Sub(object, "tcp", prefix)), transports++;
  if (r.Find("udp")) fields.transport = Udp(Sub(object, "udp", prefix)), transports++;
  if (r.Find("icmp")) fields.transport = Icmp(Sub(object, "icmp", prefix)), transports++;
  if (transports > 1) throw InputError("\"" + key + "\" has more than one of tcp, udp and icmp");
  fields.payload = HexField(r, "payload");
  fields.padTo = static_cast<size_t>(r.OptUnsigned("pad_to", frames::kMaxFrame).value_or(0));
  r.Finish();
  if (std::string why = frames::Validate(fields); !why.empty()) throw InputError("\"" + key + "\": " + why);
  return frames::Build(fields);
}

}  // namespace

Bytes ReadHex(const Json& value, const std::string& key) {
  if (!value.is_string()) throw InputError("\"" + key + "\" must be a hex string");
  std::string why;
  auto bytes = frames::ParseHex(value.get_ref<const std::string&>(), &why);
  if (!bytes) throw InputError("\"" + key + "\" has bad hex: " + why);
  return std::move(*bytes);
}

Bytes ReadFrame(const Json& value, const std::string& key) {
  Bytes frame = value.is_object() ? Shorthand(value, key) : ReadHex(value, key);
  if (frame.size() < frames::wire::kEthernetHeader) {
    throw InputError("\"" + key + "\" is " + std::to_string(frame.size()) +
                     " bytes, shorter than an Ethernet header (14)");
  }
  if (frame.size() > frames::kMaxFrame) throw InputError("\"" + key + "\" is longer than 262144 bytes");
  return frame;
}

Bytes ReadPacket(const Json& value, const std::string& key, size_t maxSize) {
  Bytes packet;
  if (value.is_object()) {
    for (const char* link : {"dst", "src", "type", "arp", "pad_to"}) {
      if (value.contains(link)) throw InputError("\"" + key + "." + link + "\" has no place in an IPv4 packet");
    }
    if (!value.contains("ipv4")) throw InputError("\"" + key + "\" needs \"ipv4\"");
    packet = Shorthand(value, key);
    packet.erase(packet.begin(), packet.begin() + frames::wire::kEthernetHeader);
  } else {
    packet = ReadHex(value, key);
  }
  if (packet.size() > maxSize) {
    throw InputError("\"" + key + "\" is longer than " + std::to_string(maxSize) + " bytes");
  }
  return packet;
}

}  // namespace sim
