#include "frames/checksum.h"

namespace frames {

uint32_t SumWords(const uint8_t* data, size_t size, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    sum += static_cast<uint32_t>(data[i]) << 8 | data[i + 1];
    // Folding as we go keeps any length from overflowing the sum.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  if (i < size) {
    sum += static_cast<uint32_t>(data[i]) << 8;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum;
}

uint16_t FoldChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

uint16_t InternetChecksum(const uint8_t* data, size_t size) { return FoldChecksum(SumWords(data, size)); }

uint32_t PseudoHeaderSum(const Ipv4& src, const Ipv4& dst, uint8_t protocol, size_t size) {
  const uint8_t pseudo[12] = {src[0], src[1], src[2], src[3], dst[0], dst[1], dst[2], dst[3],
                              0,      protocol, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  return SumWords(pseudo, sizeof pseudo);
}

uint32_t PseudoHeaderSum(const Ipv6& src, const Ipv6& dst, uint8_t protocol, size_t size) {
  // RFC 8200 8.1: a 32-bit length and the next header in the last byte.
  const uint8_t tail[8] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                           static_cast<uint8_t>(size >> 8),  static_cast<uint8_t>(size),
                           0, 0, 0, protocol};
  return SumWords(tail, sizeof tail, SumWords(dst.data(), dst.size(), SumWords(src.data(), src.size())));
}

uint16_t TransportChecksum(const Ipv4& src, const Ipv4& dst, uint8_t protocol, const uint8_t* segment,
                           size_t size) {
  return FoldChecksum(SumWords(segment, size, PseudoHeaderSum(src, dst, protocol, size)));
}

}  // namespace frames
