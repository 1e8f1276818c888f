// The filter table the agent pushes: read from the runner's readable JSON
// form into the exact bytes of the set-filter-table request, and the few
// things the agent itself needs from it (its ports and address, and which
// addresses it tunnels).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messages.h"

namespace vyagent {

struct Table {
  std::vector<uint8_t> request;  // the set-filter-table input, header and rows
  // From the header, in host order.
  uint16_t filterPort = 0;
  uint16_t controlPort = 0;
  uint16_t tunnelPort = 0;
  Address agentAddress = 0;
};

// From the JSON text of a table (an optional "op":"table" is allowed, so a
// line of a scenario works as it stands). False with *Error said when the
// text is no table or lacks what the agent cannot run without: a filter
// port, a control port and the agent's address.
bool ParseTableText(const std::string& text, Table* table, std::string* error);

// Whether the plug-in's ARP filtering takes the address as tunnelled by
// these rows: a row's destination covers it, no exclusion of that row
// passes it, and no excluded range holds it. The agent answers probes for
// such addresses with a spoofed reply and lets the others go to the
// network.
bool TunnelsOnLink(const std::vector<uint8_t>& request, Address address);

}  // namespace vyagent
