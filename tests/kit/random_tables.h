// Random filter tables and packets aimed at the rows, drawn from any source
// of numbers: a seeded generator in the tests, the fuzzer's bytes in the
// fuzz target. Addresses, ports and protocols come from small pools per
// table, so that destinations fall inside, at the edges of and just
// outside the rows, excluded addresses and host rows hit, and the same
// protocol and port recur across rows.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "vyraim/control.h"

namespace kit {

// A packet as the classifier is given it: the IPv4 header and the ports
// (network order) that frame parsing read.
struct ClassifierPacket {
  std::array<uint8_t, 20> ip{};
  uint16_t sport = 0;
  uint16_t dport = 0;
};

// Draw(n) gives a number below n (any number when n is 0 would do; it is
// never asked).
template <typename Draw>
class TableMaker {
 public:
  explicit TableMaker(Draw draw) : draw_(draw) {}

  // Now and then a packet comes from one of these source ports (network
  // order) or goes to this address (as stored): the agent's own traffic,
  // decided before any row.
  void AgentUses(std::vector<uint16_t> ports, uint32_t address) {
    agentPorts_ = std::move(ports);
    agentAddress_ = address;
  }

  // A table of Rows rows; its addresses become the pool its packets use.
  std::vector<SUBNET_FILTER> Table(size_t rows) {
    pool_.clear();
    edges_.clear();
    const uint32_t base = Any();
    for (int i = 0; i < 6; i++) {
      const uint32_t low = static_cast<uint32_t>((uint64_t{1} << draw_(33u)) - 1);  // the bits it differs in
      pool_.push_back(base ^ (Any() & low));
    }
    if (draw_(4u) == 0) pool_.push_back(0);
    if (draw_(4u) == 0) pool_.push_back(0xFFFFFFFFu);
    std::vector<SUBNET_FILTER> table;
    for (size_t i = 0; i < rows; i++) table.push_back(Row());
    for (const SUBNET_FILTER& row : table) Remember(row);
    return table;
  }

  // A packet to a destination near what the table names, with a protocol
  // and destination port the rows use more often than not; a later
  // fragment now and then, with the ports frame parsing gives it (0) or
  // any.
  ClassifierPacket Packet() {
    ClassifierPacket p;
    uint32_t dst = edges_.empty() || draw_(4u) == 0 ? Near(Pooled()) : edges_[draw_(Size(edges_))];
    if (draw_(16u) == 0) dst = Any();
    if (agentAddress_ != 0 && draw_(32u) == 0) dst = ntohl(agentAddress_);
    const uint8_t protocol = Protocol();
    const bool later = draw_(8u) == 0;
    p.ip = {0x45, 0, 0, 40, 0x12, 0x34, 0, 0, 64, protocol, 0, 0, 10, 0, 0, 5, 0, 0, 0, 0};
    if (later) p.ip[7] = static_cast<uint8_t>(1 + draw_(255u));  // an offset of 8 bytes and more
    const uint32_t stored = htonl(dst);
    std::memcpy(p.ip.data() + 16, &stored, 4);
    p.sport = !agentPorts_.empty() && draw_(16u) == 0 ? agentPorts_[draw_(static_cast<uint32_t>(agentPorts_.size()))]
                                                       : htons(40000);
    p.dport = later && draw_(2u) == 0 ? 0 : Port();
    if (agentAddress_ != 0 && draw_(32u) == 0) p.dport = htons(static_cast<uint16_t>(46770 + draw_(20u)));
    return p;
  }

 private:
  static uint32_t Size(const std::vector<uint32_t>& v) { return static_cast<uint32_t>(v.size()); }
  uint32_t Any() { return draw_(0x10000u) << 16 | draw_(0x10000u); }
  uint32_t Pooled() { return pool_[draw_(Size(pool_))]; }
  // An address beside another, wrapping at the ends as addresses do.
  uint32_t Near(uint32_t address) { return address + draw_(5u) - 2u; }

  uint8_t Protocol() {
    static constexpr uint8_t kProtocols[] = {1, 6, 17};
    return draw_(8u) == 0 ? static_cast<uint8_t>(draw_(256u)) : kProtocols[draw_(3u)];
  }
  uint16_t Port() {
    static constexpr uint16_t kPorts[] = {0, 53, 80, 443};
    return htons(draw_(8u) == 0 ? static_cast<uint16_t>(draw_(0x10000u)) : kPorts[draw_(4u)]);
  }
  uint32_t Mask() {
    switch (draw_(8u)) {
      case 0: return Any();  // holes in it
      case 1: return 0;
      default: {
        const uint32_t prefix = draw_(33u);
        return prefix == 0 ? 0 : ~0u << (32 - prefix);
      }
    }
  }

  SUBNET_FILTER Row() {
    SUBNET_FILTER row = {};
    row.Length = SUBNET_FILTER_LENGTH;
    ULONG flags = 0;
    if (draw_(2u)) flags |= SubnetFlagProtocol;
    if (draw_(2u)) flags |= SubnetFlagPort;
    if (draw_(3u) == 0) flags |= SubnetFlagPortReject;
    if (draw_(3u) == 0) flags |= SubnetFlagExcludePassthru;
    if (draw_(3u) == 0) flags |= SubnetFlagExcludeReject;
    uint32_t first = Near(Pooled());
    uint32_t last = Near(Pooled());
    uint32_t mask = Mask();
    switch (draw_(9u)) {
      case 0:  // a range, whichever way round
        flags |= SubnetFlagRange;
        break;
      case 1:  // an excluded range, now and then marked a range as well
        flags |= SubnetFlagExcludedRange | (draw_(4u) == 0 ? SubnetFlagRange : 0);
        break;
      case 2:  // a wildcard, half of them with no rule bits, so that their exclusions count
        first = 0xFFFFFFFFu;
        if (draw_(2u)) flags &= ~0xFFFFu;
        break;
      case 3:
        flags |= SubnetFlagHostPort;
        break;
      case 4:
        flags |= draw_(3u) == 0   ? SubnetFlagForceTunnel | SubnetFlagForcePassthru
                 : draw_(2u) == 0 ? SubnetFlagForceTunnel
                                  : SubnetFlagForcePassthru;
        break;
      case 5:  // 0/0 or a subnet 0 of a non-zero mask
        first = 0;
        break;
      default:  // a subnet
        break;
    }
    if (draw_(16u) == 0) flags |= Any();  // bits of every meaning, and of none
    row.Flags = flags;
    const bool range = (flags & (SubnetFlagRange | SubnetFlagExcludedRange)) != 0;
    // Ranges are stored in host order, everything else in network order.
    row.DestIpSubnet = range || first == 0xFFFFFFFFu ? first : htonl(first);
    row.DestIpSubnetMask = range ? last : htonl(mask);
    row.Protocol = Protocol();
    row.Port = Port();
    row.NumExcluded = draw_(13u);  // the classifier reads at most ten
    for (uint32_t i = 0; i < MAX_EXCLUDED_ADDRESSES; i++) {
      row.ExcludedIpAddr[i] = htonl(draw_(4u) == 0 ? first : Near(Pooled()));
    }
    return row;
  }

  // The addresses at which a row starts, ends or excludes, and those
  // beside them: where an index is most likely to cut wrong.
  void Remember(const SUBNET_FILTER& row) {
    const bool range = (row.Flags & (SubnetFlagRange | SubnetFlagExcludedRange)) != 0;
    const uint32_t first = range ? row.DestIpSubnet : ntohl(row.DestIpSubnet);
    const uint32_t mask = ntohl(row.DestIpSubnetMask);
    const uint32_t last = range ? row.DestIpSubnetMask : (first & mask) | ~mask;
    for (uint32_t edge : {first, range ? first : first & mask, last}) {
      for (uint32_t step : {0xFFFFFFFFu, 0u, 1u}) edges_.push_back(edge + step);
    }
    const uint32_t excluded = row.NumExcluded < MAX_EXCLUDED_ADDRESSES ? row.NumExcluded : MAX_EXCLUDED_ADDRESSES;
    for (uint32_t i = 0; i < excluded; i++) edges_.push_back(ntohl(row.ExcludedIpAddr[i]));
  }

  Draw draw_;
  std::vector<uint16_t> agentPorts_;
  uint32_t agentAddress_ = 0;
  std::vector<uint32_t> pool_;
  std::vector<uint32_t> edges_;
};

}  // namespace kit
