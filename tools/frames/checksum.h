// The Internet checksum (RFC 1071) and the TCP/UDP pseudo-header sums of
// IPv4 and IPv6.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frames/text.h"

namespace frames {

// Adds 16-bit big-endian words to Sum (an odd last byte is padded with zero).
uint32_t SumWords(const uint8_t* data, size_t size, uint32_t sum = 0);
// Folds the carries and complements: the value to store in a checksum field.
uint16_t FoldChecksum(uint32_t sum);
uint16_t InternetChecksum(const uint8_t* data, size_t size);
// The pseudo-header's words (addresses, protocol, upper-layer length): the
// sum a transport checksum starts from.
uint32_t PseudoHeaderSum(const Ipv4& src, const Ipv4& dst, uint8_t protocol, size_t size);
uint32_t PseudoHeaderSum(const Ipv6& src, const Ipv6& dst, uint8_t protocol, size_t size);
// Over the pseudo-header and the segment. A segment whose checksum field is
// right gives 0.
uint16_t TransportChecksum(const Ipv4& src, const Ipv4& dst, uint8_t protocol, const uint8_t* segment,
                           size_t size);

}  // namespace frames
