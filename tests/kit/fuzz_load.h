// The plug-in loaded once for the whole run of a fuzz target, bound to eth0
// at 10.0.0.5. At exit the plug-in unloads and the host gives back what it
// keeps for a while after a free, so that the leak check sees only real
// leaks.
#pragma once

#include <arpa/inet.h>

#include <cstdlib>

#include "bringup.h"
#include "proto_mini/adapter.h"

namespace kit {

// The adapter; SetUp runs on it once, after the load.
template <typename SetUp>
ADAPTER* FuzzAdapter(SetUp setUp) {
  static PDRIVER_OBJECT driver;
  static ADAPTER* adapter = [&] {
    StartMachine();
    if (LoadPlugin(&driver, {0, {Binding("eth0", 1, inet_addr("10.0.0.5"))}}) != STATUS_SUCCESS) __builtin_trap();
    std::atexit([] {
      UnloadPlugin(&driver);
      StopMachine();
    });
    setUp(AdapterList);
    return AdapterList;
  }();
  return adapter;
}

}  // namespace kit
