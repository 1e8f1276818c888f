#include "frames/text.h"

#include <arpa/inet.h>

#include <cstdio>

namespace frames {
namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Bytes> ParseHex(std::string_view text, std::string* why) {
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  int high = -1;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == ' ' || c == '\t') continue;
    const int d = Digit(c);
    if (d < 0) {
      if (why) {
        const unsigned char u = static_cast<unsigned char>(c);
        char shown[64];
        if (u >= 0x20 && u < 0x7f) {
          std::snprintf(shown, sizeof shown, "'%c' at offset %zu is not a hex digit", c, i);
        } else {
          std::snprintf(shown, sizeof shown, "byte 0x%02X at offset %zu is not a hex digit", u, i);
        }
        *why = shown;
      }
      return std::nullopt;
    }
    if (high < 0) {
      high = d;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) {
    if (why) *why = "odd number of hex digits";
    return std::nullopt;
  }
  return bytes;
}

std::optional<Mac> ParseMac(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  Mac mac{};
  for (size_t i = 0; i < 6; i++) {
    const int high = Digit(text[i * 3]);
    const int low = Digit(text[i * 3 + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    if (i < 5 && text[i * 3 + 2] != ':' && text[i * 3 + 2] != '-') return std::nullopt;
    mac[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return mac;
}

std::optional<Ipv4> ParseIpv4(std::string_view text) {
  Ipv4 ip{};
  size_t at = 0;
  for (size_t part = 0; part < 4; part++) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      at++;
    }
    unsigned value = 0;
    size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      at++;
      digits++;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    ip[part] = static_cast<uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return ip;
}

std::optional<Ipv6> ParseIpv6(std::string_view text) {
  // inet_pton wants a terminated string; longer text is no address anyway.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  Ipv6 ip{};
  if (inet_pton(AF_INET6, terminated.c_str(), ip.data()) != 1) return std::nullopt;
  return ip;
}

std::string HexText(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; i++) {
    text[i * 2] = kDigits[data[i] >> 4];
    text[i * 2 + 1] = kDigits[data[i] & 0xF];
  }
  return text;
}

std::string MacText(const uint8_t* mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return text;
}

std::string Ipv4Text(const uint8_t* ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return text;
}

std::string Ipv6Text(const uint8_t* ip) {
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, ip, text, sizeof text) == nullptr) return "?";
  return text;
}

}  // namespace frames
