// What the plug-in's fuzz targets share: the machine started and the plug-in
// loaded once for the whole run, and the audit that ends every input. The
// audit gives back what the input left (records, held packets, the host's
// quarantine) and stops the run when a packet, a slice or a ledger block is
// missing or the host or the ledger saw a fault.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bringup.h"
#include "host/sim.h"
#include "kernel/control.h"
#include "filter/verdict_index.h"
#include "proto_mini/adapter.h"

namespace fuzzkit {

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz audit: %s\n", what.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

struct Machine {
  PDRIVER_OBJECT driver = nullptr;
  size_t ledgerBlocks = 0;  // what the loaded plug-in holds between inputs, its verdict index aside
};

// The stored table's verdict index is one pool block, there or not.
inline size_t IndexBlocks() {
  RecursiveLockAcquire(&GlobalLock);
  const size_t blocks = VerdictIndex != nullptr ? 1 : 0;
  RecursiveLockRelease(&GlobalLock);
  return blocks;
}

inline Machine& TheMachine() {
  static Machine machine;
  return machine;
}

// At exit the plug-in unloads and the host gives back everything, so that
// the leak check at exit sees only real leaks.
inline void ShutDown() {
  kit::UnloadPlugin(&TheMachine().driver);
  kit::StopMachine();
}

// Starts the machine and loads the plug-in with these bindings; Ready runs
// once after the load (settings, a table, records), before the ledger's
// count is taken as the one every input must leave.
template <typename Ready>
void Load(const std::vector<hostsim::BindingSetup>& bindings, Ready ready) {
  kit::StartMachine();
  if (kit::LoadPlugin(&TheMachine().driver, {0, bindings}) != STATUS_SUCCESS) Fail("the plug-in did not load");
  std::atexit(ShutDown);
  ready();
  hostsim::Flush();
  hostsim::DrainFreed();
  TheMachine().ledgerBlocks = km::LedgerBlocks() - IndexBlocks();
}

// Checks that the host has every packet, buffer and slice back and the
// ledger holds what it held after the load (and the index of the table now
// stored), after emptying the host's quarantine.
inline void Audit() {
  hostsim::Flush();
  hostsim::DrainFreed();
  hostsim::ClearEvents();
  km::DebugClear();
  for (const std::string& line : kit::PacketsLeft()) Fail(line);
  for (ADAPTER* adapter = AdapterList; adapter != nullptr; adapter = adapter->Next) {
    RecursiveLockAcquire(&adapter->CoalesceFreeQueue.Lock);
    const ULONG free = adapter->CoalesceFreeQueue.Count;
    RecursiveLockRelease(&adapter->CoalesceFreeQueue.Lock);
    if (free != COALESCE_SLICES) Fail("coalescing slices not back: " + std::to_string(COALESCE_SLICES - free));
  }
  for (const std::string& fault : km::LedgerFaults()) Fail("ledger fault: " + fault);
  const size_t expected = TheMachine().ledgerBlocks + IndexBlocks();
  if (km::LedgerBlocks() != expected) {
    Fail("ledger blocks: " + std::to_string(km::LedgerBlocks()) + ", expected " + std::to_string(expected));
  }
}

// Clears what the input left on every adapter (records, held packets,
// fragments, probes), then audits.
inline void EndInput() {
  for (ADAPTER* adapter = AdapterList; adapter != nullptr; adapter = adapter->Next) {
    RecursiveLockAcquire(&adapter->Lock);
    AdapterClearEntries(adapter);
    RecursiveLockRelease(&adapter->Lock);
  }
  Audit();
}

}  // namespace fuzzkit
