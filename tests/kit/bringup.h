// The plug-in's bring-up, one for tests, benchmarks and fuzz targets: a fresh
// machine with the host installed, the plug-in loaded as its service with
// debug flags and bindings, its unload, and an audit of what is left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/sim.h"
#include "kernel/ntos.h"
#include "vyraim/control.h"

namespace kit {

inline constexpr const char* kServiceKey = VYRAIM_SERVICE_KEY;
inline constexpr const char* kParametersKey = VYRAIM_PARAMETERS_KEY;

// Forgets what the host and the kernel hold, then installs the host.
void StartMachine();
// Gives back what the host still keeps, then puts the kernel back to its
// first state (the host first: its memory is in the kernel's ledger).
void StopMachine();

struct LoadSettings {
  std::optional<uint32_t> debugFlags;          // written under the Parameters key when given
  std::vector<hostsim::BindingSetup> bindings;  // the host's, before the plug-in starts
};

// Writes the settings, then loads the plug-in as its service; on failure
// *Driver stays none.
NTSTATUS LoadPlugin(PDRIVER_OBJECT* driver, const LoadSettings& settings = {});
// Runs the plug-in's unload and deletes its driver object: *Driver is none.
void UnloadPlugin(PDRIVER_OBJECT* driver);

// Adapter's binding: 02:00:00:00:00:Last, named "Adapter <adapter>",
// connected, with one IPv4 address (network order).
hostsim::BindingSetup Binding(const std::string& adapter, uint8_t last, uint32_t ip);

// What the host holds of packets: hand-overs not returned, packets and
// buffers alive, and its faults; one line each. Empty between frames of a
// loaded plug-in.
std::vector<std::string> PacketsLeft();
// What the plug-in left once unloaded: ledger blocks and faults, file
// objects, registry handles, its device and link, the registration, and
// the host's packets, buffers, memory and faults; one line each.
std::vector<std::string> Leftovers();

}  // namespace kit
