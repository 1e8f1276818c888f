// vyraim-demo: loads the plug-in into the simulated host with two bindings,
// opens its control device, sends a frame, and unloads, showing the debug
// output and what is left in the allocation ledger.
#include <cstdio>
#include <string>

#include "host/sim.h"
#include "kernel/control.h"
#include "vyraim/driver.h"

namespace {

constexpr const char* kParameters =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ksv\\Parameters";
constexpr const char* kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ksv";

uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // Stored in network order: the first byte of the address first in memory.
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

double Seconds() { return static_cast<double>(km::ClockNow()) / km::kTicksPerSecond; }

void Say(const char* text) { std::printf("[%8.3f] %s\n", Seconds(), text); }

}  // namespace

int main() {
  hostsim::Reset();
  km::Reset();
  hostsim::Install();
  km::DebugSetEcho([](const std::string& text) {
    std::printf("[%8.3f] dbg: %s%s", Seconds(), text.c_str(),
                !text.empty() && text.back() == '\n' ? "" : "\n");
  });

  // Load and unload lines on.
  km::RegistrySetDword(kParameters, "MebrinDebugFlag", 0x4);
  hostsim::AddBinding({"eth0", {0x02, 0, 0, 0, 0, 0x01}, "Ethernet 0", {Ipv4(10, 0, 0, 5)}, true});
  hostsim::AddBinding({"wlan0", {0x02, 0, 0, 0, 0, 0x02}, "Wireless 0", {Ipv4(192, 168, 1, 20)}, false});

  Say("loading the plug-in with bindings eth0 and wlan0");
  PDRIVER_OBJECT driver = nullptr;
  NTSTATUS status = km::LoadDriver("\\Driver\\Vyraim", DriverEntry, kService, &driver);
  std::printf("[%8.3f] load: status 0x%08X, host %s\n", Seconds(), static_cast<unsigned>(status),
              hostsim::Attached() ? "attached" : "not attached");
  if (!NT_SUCCESS(status)) return 1;

  km::UserHandle handle;
  status = km::UserOpen("\\\\.\\Vyraim", &handle);
  std::printf("[%8.3f] open \\\\.\\Vyraim: status 0x%08X\n", Seconds(), static_cast<unsigned>(status));
  km::UserClose(&handle);

  // An ARP request from eth0: with no filter table it goes out unchanged.
  hostsim::Frame arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x06,
                        0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0, 0, 0, 0, 0x01,
                        10, 0, 0, 5, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1};
  hostsim::SendResult sent = hostsim::Send("eth0", arp);
  std::printf("[%8.3f] send on eth0: %s\n", Seconds(), sent.consumed ? "consumed" : "passed");

  Say("unloading");
  km::UnloadDriver(driver);
  hostsim::Stats stats = hostsim::GetStats();
  std::printf("[%8.3f] unloaded: %zu ledger blocks, %zu host packets, %zu host buffers left\n", Seconds(),
              km::LedgerBlocks(), stats.packetsAlive, stats.buffersAlive);
  km::DebugSetEcho({});
  hostsim::Reset();
  km::Reset();
  return 0;
}
