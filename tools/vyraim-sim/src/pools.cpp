#include "pools.h"

namespace sim {

bool PoolsWhole(const PoolState& p) {
  return p.handedOver == 0 && p.held == 0 && p.packetsAlive == 0 && p.buffersAlive == 0 && p.hostFaults == 0;
}

std::string PoolsText(const PoolState& p) {
  std::string text = "handed_over ";
  text.append(std::to_string(p.handedOver))
      .append(" held ")
      .append(std::to_string(p.held))
      .append(" packets_alive ")
      .append(std::to_string(p.packetsAlive))
      .append(" buffers_alive ")
      .append(std::to_string(p.buffersAlive))
      .append(" host_faults ")
      .append(std::to_string(p.hostFaults));
  return text;
}

bool LedgerWhole(const LedgerState& l) { return l.faults == 0 && (l.loaded || l.blocks == 0); }

std::string LedgerText(const LedgerState& l) {
  std::string text = "ledger_faults ";
  text.append(std::to_string(l.faults))
      .append(" ledger_blocks ")
      .append(std::to_string(l.blocks))
      .append(l.loaded ? " with the plug-in loaded" : " with the plug-in unloaded");
  return text;
}

}  // namespace sim
