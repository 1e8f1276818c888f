// The plug-in loaded for a benchmark: one adapter, eth0 at 10.0.0.5, debug
// output off. At exit it unloads and says what was left behind, though the
// numbers stand.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bringup.h"
#include "proto_mini/adapter.h"

namespace bench {

class LoadedPlugin {
 public:
  explicit LoadedPlugin(const char* name) : name_(name) {
    kit::StartMachine();
    if (kit::LoadPlugin(&driver_, {0, {kit::Binding("eth0", 1, inet_addr("10.0.0.5"))}}) != STATUS_SUCCESS) {
      std::fprintf(stderr, "%s: the plug-in did not load\n", name_);
      std::exit(1);
    }
    adapter_ = AdapterList;
  }
  ~LoadedPlugin() {
    kit::UnloadPlugin(&driver_);
    for (const std::string& left : kit::Leftovers()) std::fprintf(stderr, "%s: left behind: %s\n", name_, left.c_str());
    kit::StopMachine();
  }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  ADAPTER* adapter() const { return adapter_; }

 private:
  const char* name_;
  PDRIVER_OBJECT driver_ = nullptr;
  ADAPTER* adapter_ = nullptr;
};

}  // namespace bench
