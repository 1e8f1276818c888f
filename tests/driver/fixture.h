// A machine with the simulated host installed and the plug-in ready to
// load; every test ends by proving that nothing the plug-in took is left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/sim.h"
#include "kernel/control.h"
#include "vyraim/driver.h"

namespace vyraim_test {

inline constexpr const char* kParameters =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ksv\\Parameters";
inline constexpr const char* kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ksv";

// An IPv4 address as stored: network order.
inline uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

inline hostsim::BindingSpec Binding(const std::string& adapter, uint8_t last, uint32_t ip) {
  return {adapter, {0x02, 0, 0, 0, 0, last}, "Adapter " + adapter, {ip}, true};
}

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hostsim::Reset();
    km::Reset();
    hostsim::Install();
  }

  void TearDown() override {
    if (driver_ != nullptr) Unload();
    ExpectNothingLeft();
    hostsim::Reset();
    km::Reset();
  }

  NTSTATUS Load() {
    return km::LoadDriver("\\Driver\\Vyraim", DriverEntry, kService, &driver_);
  }

  void Unload() {
    km::UnloadDriver(driver_);
    driver_ = nullptr;
  }

  // Whatever the plug-in took at load is back: memory, objects, names,
  // host packets and the registration.
  static void ExpectNothingLeft() {
    EXPECT_EQ(km::LedgerBlocks(), 0u);
    EXPECT_TRUE(km::LedgerFaults().empty());
    EXPECT_EQ(km::FileObjectsAlive(), 0u);
    EXPECT_EQ(km::RegistryOpenHandles(), 0u);
    EXPECT_FALSE(km::DeviceExists("\\Device\\Vyraim"));
    EXPECT_FALSE(km::SymbolicLinkExists("\\DosDevices\\Vyraim"));
    EXPECT_FALSE(hostsim::Registered());
    hostsim::Stats stats = hostsim::GetStats();
    EXPECT_EQ(stats.handedOver, 0u);
    EXPECT_EQ(stats.packetsAlive, 0u);
    EXPECT_EQ(stats.buffersAlive, 0u);
    EXPECT_EQ(stats.memoryBlocks, 0u);
    EXPECT_TRUE(hostsim::Faults().empty());
  }

  static bool Printed(const std::string& line) {
    std::vector<std::string> records = km::DebugRecords();
    return std::find(records.begin(), records.end(), line) != records.end();
  }

  static size_t CountPrinted(const std::string& line) {
    std::vector<std::string> records = km::DebugRecords();
    return static_cast<size_t>(std::count(records.begin(), records.end(), line));
  }

  PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace vyraim_test
