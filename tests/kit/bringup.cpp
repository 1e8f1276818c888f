#include "bringup.h"

#include "kernel/control.h"
#include "vyraim/driver.h"

namespace kit {
namespace {

void Count(std::vector<std::string>& out, const char* what, size_t count) {
  if (count != 0) out.push_back(std::string(what) + ": " + std::to_string(count));
}

void Faults(std::vector<std::string>& out, const char* whose, const std::vector<std::string>& faults) {
  for (const std::string& fault : faults) out.push_back(std::string(whose) + " fault: " + fault);
}

}  // namespace

void StartMachine() {
  hostsim::Reset();
  km::Reset();
  hostsim::Install();
}

void StopMachine() {
  hostsim::Reset();
  km::Reset();
}

NTSTATUS LoadPlugin(PDRIVER_OBJECT* driver, const LoadSettings& settings) {
  if (settings.debugFlags) km::RegistrySetDword(kParametersKey, VYRAIM_DEBUG_FLAG_VALUE, *settings.debugFlags);
  for (const hostsim::BindingSetup& binding : settings.bindings) hostsim::AddBinding(binding);
  return km::LoadDriver("\\Driver\\Vyraim", DriverEntry, kServiceKey, driver);
}

void UnloadPlugin(PDRIVER_OBJECT* driver) {
  km::UnloadDriver(*driver);
  *driver = nullptr;
}

hostsim::BindingSetup Binding(const std::string& adapter, uint8_t last, uint32_t ip) {
  return {adapter, {0x02, 0, 0, 0, 0, last}, "Adapter " + adapter, {ip}, true};
}

std::vector<std::string> PacketsLeft() {
  std::vector<std::string> out;
  const hostsim::Stats stats = hostsim::GetStats();
  Count(out, "packets handed over and not returned", stats.handedOver);
  Count(out, "host packets alive", stats.packetsAlive);
  Count(out, "host buffers alive", stats.buffersAlive);
  Faults(out, "host", hostsim::Faults());
  return out;
}

std::vector<std::string> Leftovers() {
  std::vector<std::string> out;
  if (km::LedgerBlocks() != 0) {
    out.push_back("ledger blocks not given back: " + std::to_string(km::LedgerBlocks()) + " (" +
                  std::to_string(km::LedgerBytes()) + " bytes)");
  }
  Faults(out, "ledger", km::LedgerFaults());
  Count(out, "file objects alive", km::FileObjectsAlive());
  Count(out, "registry handles open", km::RegistryOpenHandles());
  if (km::DeviceExists(VYRAIM_DEVICE_NAME)) out.push_back("the device " VYRAIM_DEVICE_NAME " is still there");
  if (km::SymbolicLinkExists(VYRAIM_DOS_DEVICE_NAME)) {
    out.push_back("the link " VYRAIM_DOS_DEVICE_NAME " is still there");
  }
  if (hostsim::Registered()) out.push_back("the host still holds a registration");
  for (std::string& line : PacketsLeft()) out.push_back(std::move(line));
  Count(out, "host memory blocks not freed", hostsim::GetStats().memoryBlocks);
  return out;
}

}  // namespace kit
