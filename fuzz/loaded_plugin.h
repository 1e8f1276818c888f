// The plug-in loaded once for a fuzz target: one adapter, eth0 at 10.0.0.5
// (harness.h does the load, the unload at exit and the audit of each input).
#pragma once

#include <arpa/inet.h>

#include <cstring>

#include "base/mac_block.h"
#include "harness.h"

namespace fuzz {

// Loads on the first call, then runs Setup once; every call clears the
// debug output the last input left.
inline ADAPTER* LoadOnce(void (*Setup)(ADAPTER*)) {
  static ADAPTER* adapter = [Setup] {
    fuzzkit::Load({kit::Binding("eth0", 1, inet_addr("10.0.0.5"))}, [Setup] { Setup(AdapterList); });
    return AdapterList;
  }();
  km::DebugClear();
  return adapter;
}

// The agent's ports 9000 to 9003, its address 172.16.0.1 and its MAC.
inline void SetAgent() {
  MacBlock.FilterPort = htons(9000);
  MacBlock.ControlPort = htons(9001);
  MacBlock.PassthruPort = htons(9002);
  MacBlock.TunnelPort = htons(9003);
  MacBlock.AgentIpAddr = inet_addr("172.16.0.1");
  const UCHAR agentMac[6] = {0x02, 0, 0, 0, 0, 0xaa};
  std::memcpy(MacBlock.AgentMacAddr, agentMac, sizeof agentMac);
}

}  // namespace fuzz
