// The control messages the agent exchanges with the plug-in: the 78-byte
// UDP payload of driver/include/vyraim/control.h, read and written byte by
// byte so that the code says exactly where each field lies and in which
// order its bytes go, whatever machine the agent runs on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vyraim/control.h"

namespace vyagent {

using DriverKey = std::array<uint8_t, VYRAIM_DRIVER_KEY_LENGTH>;
using MessageBytes = std::array<uint8_t, CONTROL_MESSAGE_LENGTH>;

// An IPv4 address as a number, its first byte most significant
// (10.88.0.10 is 0x0A58000A): the form the messages carry addresses in.
using Address = uint32_t;

// One message, its fields as numbers. Every multi-byte field travels
// little-endian except AltPort (network order), and AddrB of an ARP probe
// message, which holds the target's four bytes as they stand in the ARP
// request; Decode and Encode turn that one into an Address too, so nothing
// above this file needs to know.
struct Message {
  DriverKey key{};
  uint16_t type = 0;
  uint8_t protocol = 0;
  uint8_t extra = 0;
  Address addrA = 0;  // to the agent: the adapter's address; from it: the destination
  Address addrB = 0;  // to the agent: the destination; from it: the source; probes: the target
  uint16_t handle = 0;
  uint16_t dstPort = 0;
  uint16_t srcPort = 0;
  uint16_t altPort = 0;
  uint16_t optionsLength = 0;
  std::array<uint8_t, CONTROL_OPTIONS_LENGTH> options{};
};

MessageBytes Encode(const Message& message);
// None unless Size is exactly the message's 78 bytes: a datagram of any
// other length on the control port is not a message.
std::optional<Message> Decode(const uint8_t* payload, size_t size);

// Compares every byte, whatever the first difference, so the time taken
// says nothing about how much of a forged key was right.
bool SameKey(const DriverKey& a, const DriverKey& b);

// "10.88.0.10".
std::array<char, 16> AddressText(Address address);

}  // namespace vyagent
