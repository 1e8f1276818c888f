// Control messages in readable form: the 78-byte UDP payload between the
// agent's ControlPort and the plug-in, encoded from fields for the agent
// op and decoded back for the output, in both directions.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frames/text.h"

namespace sim {

using ControlKey = std::array<uint8_t, 16>;

struct ControlFields {
  ControlKey key{};
  uint16_t type = 0;
  uint8_t protocol = 0;
  uint8_t extra = 0;
  frames::Ipv4 a{};  // AddrA; host order in the message
  frames::Ipv4 b{};  // AddrB; host order, but network order in an ARP probe message
  uint16_t handle = 0;
  uint16_t dstPort = 0;
  uint16_t srcPort = 0;
  uint16_t altPort = 0;  // network order in the message
  uint16_t optionsLength = 0;
  frames::Bytes options;  // at most 40 bytes; the rest of the field is zero
};

// "port_matched" and the others, as the agent op takes them.
std::optional<uint16_t> ControlTypeByName(std::string_view name);
// The name, or the number for a type that has none.
std::string ControlTypeName(uint16_t type);

// The exact 78 bytes.
frames::Bytes EncodeControlMessage(const ControlFields& fields);
// None unless Size is exactly 78.
std::optional<ControlFields> DecodeControlMessage(const uint8_t* payload, size_t size);

enum class ControlDirection { ToAgent, FromAgent };
// A decoded message for people and as a JSON object. Addresses are shown
// as the direction means them: to the agent AddrA and SrcPort are the
// connection's local end, from the agent AddrB is its source and AddrA its
// destination.
std::string ControlText(const ControlFields& message, ControlDirection direction);
nlohmann::ordered_json ControlJson(const ControlFields& message, ControlDirection direction);

}  // namespace sim

namespace sim {

// The control message a frame carries: an IPv4 UDP datagram from or to
// ControlPort (host order) with a 78-byte payload, all of it captured.
std::optional<ControlFields> FindControlMessage(const frames::Bytes& frame, uint16_t controlPort);

}  // namespace sim
