#include "messages.h"

#include <cstddef>
#include <cstdio>

namespace vyagent {
namespace {

#define AT(Field) offsetof(CONTROL_MESSAGE, Field)

void Put16Little(MessageBytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32Little(MessageBytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put32Network(MessageBytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t Get16Little(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32Little(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint32_t Get32Network(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

}  // namespace

MessageBytes Encode(const Message& m) {
  MessageBytes b{};
  for (size_t i = 0; i < m.key.size(); i++) b[AT(Key) + i] = m.key[i];
  Put16Little(b, AT(Type), m.type);
  b[AT(Protocol)] = m.protocol;
  b[AT(Extra)] = m.extra;
  Put32Little(b, AT(AddrA), m.addrA);
  if (m.type == CONTROL_ARP_PROBE) {
    Put32Network(b, AT(AddrB), m.addrB);
  } else {
    Put32Little(b, AT(AddrB), m.addrB);
  }
  Put16Little(b, AT(Handle), m.handle);
  Put16Little(b, AT(DstPort), m.dstPort);
  Put16Little(b, AT(SrcPort), m.srcPort);
  b[AT(AltPort)] = static_cast<uint8_t>(m.altPort >> 8);
  b[AT(AltPort) + 1] = static_cast<uint8_t>(m.altPort);
  Put16Little(b, AT(OptionsLen), m.optionsLength);
  for (size_t i = 0; i < m.options.size(); i++) b[AT(Options) + i] = m.options[i];
  return b;
}

std::optional<Message> Decode(const uint8_t* p, size_t size) {
  if (size != CONTROL_MESSAGE_LENGTH) return std::nullopt;
  Message m;
  for (size_t i = 0; i < m.key.size(); i++) m.key[i] = p[AT(Key) + i];
  m.type = Get16Little(p + AT(Type));
  m.protocol = p[AT(Protocol)];
  m.extra = p[AT(Extra)];
  m.addrA = Get32Little(p + AT(AddrA));
  m.addrB = m.type == CONTROL_ARP_PROBE ? Get32Network(p + AT(AddrB)) : Get32Little(p + AT(AddrB));
  m.handle = Get16Little(p + AT(Handle));
  m.dstPort = Get16Little(p + AT(DstPort));
  m.srcPort = Get16Little(p + AT(SrcPort));
  m.altPort = static_cast<uint16_t>(p[AT(AltPort)] << 8 | p[AT(AltPort) + 1]);
  m.optionsLength = Get16Little(p + AT(OptionsLen));
  for (size_t i = 0; i < m.options.size(); i++) m.options[i] = p[AT(Options) + i];
  return m;
}

bool SameKey(const DriverKey& a, const DriverKey& b) {
  uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); i++) difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

std::array<char, 16> AddressText(Address address) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

}  // namespace vyagent
