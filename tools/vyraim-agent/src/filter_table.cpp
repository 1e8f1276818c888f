#include "filter_table.h"

#include <cstddef>

// The runner's reader and table parser, so that a table means the same
// bytes here as in a scenario.
#include "reader.h"
#include "table.h"
#include "vyraim/control.h"

namespace vyagent {
namespace {

uint16_t Get16Network(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t Get32Network(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
uint32_t Get32Little(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

#define HEADER_AT(Field) offsetof(FILTER_TABLE_HEADER, Field)
#define ROW_AT(Field) offsetof(SUBNET_FILTER, Field)

}  // namespace

bool ParseTableText(const std::string& text, Table* table, std::string* error) {
  try {
    const sim::Json json = sim::Json::parse(text);
    if (!json.is_object()) {
      *error = "the table must be a JSON object";
      return false;
    }
    sim::Reader reader(json, "table");
    if (auto op = reader.OptString("op"); op && *op != "table") reader.Fail("op", "must be \"table\" when given");
    table->request = sim::ParseTable(reader).in;
    reader.Finish();
  } catch (const sim::Json::exception& e) {
    *error = std::string("not JSON: ").append(e.what());
    return false;
  } catch (const sim::InputError& e) {
    *error = e.what();
    return false;
  }
  const std::vector<uint8_t>& b = table->request;
  table->filterPort = Get16Network(b, HEADER_AT(FilterPort));
  table->controlPort = Get16Network(b, HEADER_AT(ControlPort));
  table->tunnelPort = Get16Network(b, HEADER_AT(TunnelPort));
  table->agentAddress = Get32Network(b, HEADER_AT(AgentIpAddr));
  if (table->filterPort == 0 || table->controlPort == 0 || table->agentAddress == 0) {
    *error = "the table needs filter_port, control_port and agent_ip";
    return false;
  }
  return true;
}

bool TunnelsOnLink(const std::vector<uint8_t>& b, Address address) {
  if (b.size() < FILTER_TABLE_HEADER_LENGTH) return false;
  const uint32_t count = Get32Little(b, HEADER_AT(NumSubnetFilters));
  const uint32_t first = Get32Little(b, HEADER_AT(SubnetFilterOffset));
  bool matched = false;
  for (uint32_t i = 0; i < count; i++) {
    const size_t at = size_t{first} + size_t{i} * SUBNET_FILTER_LENGTH;
    if (at + SUBNET_FILTER_LENGTH > b.size()) break;
    const uint32_t flags = Get32Little(b, at + ROW_AT(Flags));
    if (flags & SubnetFlagExcludedRange) {
      // Range ends are host-order numbers.
      if (Get32Little(b, at + ROW_AT(DestIpSubnet)) <= address && address <= Get32Little(b, at + ROW_AT(DestIpSubnetMask))) {
        return false;
      }
      continue;
    }
    bool match;
    if (flags & SubnetFlagRange) {
      match = Get32Little(b, at + ROW_AT(DestIpSubnet)) <= address && address <= Get32Little(b, at + ROW_AT(DestIpSubnetMask));
    } else {
      const uint32_t subnet = Get32Network(b, at + ROW_AT(DestIpSubnet));
      const uint32_t mask = Get32Network(b, at + ROW_AT(DestIpSubnetMask));
      match = mask == 0 ? subnet == 0 : (address & mask) == (subnet & mask);
    }
    if (!match) continue;
    matched = true;
    // An excluded address of the row decides when the row says what to do
    // with it (passed or rejected: either way the agent must not answer).
    const uint32_t excluded = Get32Little(b, at + ROW_AT(NumExcluded));
    for (uint32_t e = 0; e < excluded && e < MAX_EXCLUDED_ADDRESSES; e++) {
      if (Get32Network(b, at + ROW_AT(ExcludedIpAddr) + 4 * e) != address) continue;
      if (flags & (SubnetFlagExcludePassthru | SubnetFlagExcludeReject)) return false;
    }
  }
  return matched;
}

}  // namespace vyagent
