// Text forms of the things frames are made of: hex byte strings, MAC,
// IPv4 and IPv6 addresses. Parsers return nothing on bad text and say why.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace frames {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
// First byte of the address first, as on the wire.
using Ipv4 = std::array<uint8_t, 4>;
using Ipv6 = std::array<uint8_t, 16>;

// The longest frame that is built, sent or captured here.
constexpr size_t kMaxFrame = 262144;

// Pairs of hex digits; spaces and tabs may stand between digits.
std::optional<Bytes> ParseHex(std::string_view text, std::string* why);
// "02:00:00:00:00:01" (':' or '-' between the six pairs).
std::optional<Mac> ParseMac(std::string_view text);
// "10.0.0.5": four decimal numbers up to 255.
std::optional<Ipv4> ParseIpv4(std::string_view text);
// "fd00::5" or any other form of RFC 4291 text.
std::optional<Ipv6> ParseIpv6(std::string_view text);

std::string HexText(const uint8_t* data, size_t size);
inline std::string HexText(const Bytes& bytes) { return HexText(bytes.data(), bytes.size()); }
std::string MacText(const uint8_t* mac);
std::string Ipv4Text(const uint8_t* ip);
// The shortest form (RFC 5952): "fd00::5".
std::string Ipv6Text(const uint8_t* ip);

}  // namespace frames
