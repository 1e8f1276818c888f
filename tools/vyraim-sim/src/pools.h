// Whether the machine has back what the plug-in borrowed: one reading of
// the host's pools and of the kernel's ledger, for the expect op and for the
// run's totals alike.
#pragma once

#include <cstddef>
#include <string>

namespace sim {

struct PoolState {
  size_t handedOver = 0;    // packets the plug-in handed over, not yet returned
  size_t held = 0;          // of the host's, kept until a complete
  size_t packetsAlive = 0;  // host packets not yet freed
  size_t buffersAlive = 0;  // host buffers not yet freed
  size_t hostFaults = 0;    // misuse the host saw
};
// Whole: nothing handed over or held, no host packet or buffer alive, and
// no fault seen by the host.
bool PoolsWhole(const PoolState& pools);
// "handed_over 0 held 1 packets_alive 1 buffers_alive 1 host_faults 0"
std::string PoolsText(const PoolState& pools);

struct LedgerState {
  size_t faults = 0;  // the kernel ledger's: double frees, bad tags, ...
  size_t blocks = 0;  // blocks allocated and not freed
  bool loaded = false;
};
// Whole: no fault and, once the plug-in is unloaded, no block left; a
// loaded plug-in keeps its own blocks.
bool LedgerWhole(const LedgerState& ledger);
// "ledger_faults 0 ledger_blocks 3 with the plug-in unloaded"
std::string LedgerText(const LedgerState& ledger);

}  // namespace sim
