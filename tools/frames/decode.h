// A one-line reading of a frame for people: Ethernet, ARP, IPv4, TCP with
// its flags, UDP, ICMP with its type, the addresses and ports, and whether
// each checksum is right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace frames {

std::string Describe(const uint8_t* frame, size_t size);

}  // namespace frames
