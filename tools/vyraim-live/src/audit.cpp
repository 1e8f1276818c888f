#include "audit.h"

#include "host/sim.h"
#include "kernel/control.h"
#include "vyraim/control.h"

namespace live {
namespace {

void Count(Audit* audit, bool* whole, const char* what, size_t count) {
  if (count == 0) return;
  *whole = false;
  audit->left.push_back(std::string(what).append(": ").append(std::to_string(count)));
}

void Fact(Audit* audit, bool* whole, bool bad, const char* what) {
  if (!bad) return;
  *whole = false;
  audit->left.emplace_back(what);
}

}  // namespace

Audit TakeAudit() {
  Audit audit;
  const hostsim::Stats host = hostsim::GetStats();
  Count(&audit, &audit.poolsWhole, "packets handed over and not returned", host.handedOver);
  Count(&audit, &audit.poolsWhole, "host packets alive", host.packetsAlive);
  Count(&audit, &audit.poolsWhole, "host buffers alive", host.buffersAlive);
  Count(&audit, &audit.poolsWhole, "host memory blocks not freed", host.memoryBlocks);
  for (const std::string& fault : hostsim::Faults()) {
    audit.poolsWhole = false;
    audit.left.push_back(std::string("host fault: ").append(fault));
  }

  Count(&audit, &audit.ledgerWhole, "ledger blocks not given back", km::LedgerBlocks());
  for (const std::string& fault : km::LedgerFaults()) {
    audit.ledgerWhole = false;
    audit.left.push_back(std::string("ledger fault: ").append(fault));
  }
  Count(&audit, &audit.ledgerWhole, "file objects alive", km::FileObjectsAlive());
  Count(&audit, &audit.ledgerWhole, "registry handles open", km::RegistryOpenHandles());
  Fact(&audit, &audit.ledgerWhole, km::DeviceExists(VYRAIM_DEVICE_NAME), "the device " VYRAIM_DEVICE_NAME " is still there");
  Fact(&audit, &audit.ledgerWhole, km::SymbolicLinkExists(VYRAIM_DOS_DEVICE_NAME),
       "the link " VYRAIM_DOS_DEVICE_NAME " is still there");
  Fact(&audit, &audit.ledgerWhole, hostsim::Registered(), "the host still holds a registration");
  return audit;
}

}  // namespace live
