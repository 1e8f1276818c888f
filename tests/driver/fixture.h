// A machine with the simulated host installed and the plug-in ready to
// load; every test ends by proving that nothing the plug-in took is left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bringup.h"
#include "host/sim.h"
#include "kernel/control.h"

namespace vyraim_test {

inline constexpr const char* kParameters = kit::kParametersKey;
inline constexpr const char* kService = kit::kServiceKey;

// An IPv4 address as stored: network order.
inline uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

using kit::Binding;

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override { kit::StartMachine(); }

  void TearDown() override {
    if (driver_ != nullptr) Unload();
    ExpectNothingLeft();
    kit::StopMachine();
  }

  // Loads with whatever registry values and bindings the test has set.
  NTSTATUS Load() { return kit::LoadPlugin(&driver_); }

  void Unload() { kit::UnloadPlugin(&driver_); }

  // Whatever the plug-in took at load is back: memory, objects, names,
  // host packets and the registration. Each thing left fails the test.
  static void ExpectNothingLeft() {
    for (const std::string& left : kit::Leftovers()) ADD_FAILURE() << "left behind: " << left;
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
