// The check that ends every input of the targets that drive the loaded
// plug-in from outside it (the runner's captures, the control socket):
// every packet and buffer back, and the ledger's blocks, the file objects
// and the host's memory blocks as they were after the load and the
// target's setup.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "bringup.h"
#include "host/sim.h"
#include "kernel/control.h"

namespace fuzz {

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz audit: %s\n", what);
  std::fflush(stderr);
  __builtin_trap();
}

struct Held {
  size_t ledgerBlocks = 0;
  size_t fileObjects = 0;
  size_t hostMemoryBlocks = 0;
};

inline Held& AfterLoad() {
  static Held held;
  return held;
}

// Once, when the setup is done.
inline void TakeAfterLoad() {
  AfterLoad() = {km::LedgerBlocks(), km::FileObjectsAlive(), hostsim::GetStats().memoryBlocks};
}

inline void CheckWhole() {
  const std::vector<std::string> packets = kit::PacketsLeft();
  if (!packets.empty()) Fail(packets.front().c_str());
  const std::vector<std::string> faults = km::LedgerFaults();
  if (!faults.empty()) Fail(faults.front().c_str());
  const Held& held = AfterLoad();
  if (km::LedgerBlocks() != held.ledgerBlocks) Fail("ledger blocks are not what the load left");
  if (km::FileObjectsAlive() != held.fileObjects) Fail("a file object is left");
  if (hostsim::GetStats().memoryBlocks != held.hostMemoryBlocks) Fail("host memory blocks are not what the load left");
}

}  // namespace fuzz
