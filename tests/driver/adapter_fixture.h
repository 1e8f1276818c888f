// The plug-in loaded with adapters, and plug-in packets built the way the
// packet path builds them: a coalescing slice under one host buffer.
#pragma once

#include <cstring>

#include "fixture.h"
#include "base/host.h"
#include "base/debug.h"
#include "proto_mini/adapter.h"

namespace vyraim_test {

// A small IPv4/UDP frame from 10.0.0.5 to 10.0.0.1.
inline hostsim::Frame UdpFrame(uint8_t tag = 0) {
  return {0x02, 0, 0, 0, 0, 0x09, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00,  // Ethernet
          0x45, 0, 0, 29, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 5, 10, 0, 0, 1,  // IPv4
          0x30, 0x39, 0x00, 0x35, 0, 9, 0, 0, tag};                            // UDP
}

class AdapterTest : public PluginTest {
 protected:
  // Every descriptor is back in its pool before the unload.
  void TearDown() override {
    hostsim::Flush();
    for (ADAPTER* a = AdapterList; a != nullptr; a = a->Next) {
      if (a->CoalesceDesc != nullptr && !AdapterFlagSet(a, ADAPTER_UNBINDING)) {
        EXPECT_EQ(a->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES));
      }
    }
    PluginTest::TearDown();
  }

  // Loads with the flags given and the adapters named.
  void LoadWith(ULONG flags, std::initializer_list<hostsim::BindingSetup> bindings) {
    km::RegistrySetDword(kParameters, "MebrinDebugFlag", flags);
    for (const hostsim::BindingSetup& b : bindings) hostsim::AddBinding(b);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
  }

  // The adapter of a binding, without keeping a reference.
  static ADAPTER* AdapterOf(const std::string& name) {
    ADAPTER* adapter = AdapterLookup(hostsim::FindBinding(name));
    if (adapter != nullptr) AdapterDereference(adapter);
    return adapter;
  }

  // A plug-in packet holding Frame in a slice of the adapter's pool, built
  // as the plug-in builds its own frames; none when it cannot be had.
  static QZPACKET* PluginPacket(ADAPTER* adapter, const hostsim::Frame& frame) {
    RecursiveLockAcquire(&adapter->Lock);
    PUCHAR slice = nullptr;
    QZPACKET* packet = AllocateOwnFrame(adapter, static_cast<ULONG>(frame.size()), &slice);
    if (packet != nullptr) std::memcpy(slice, frame.data(), frame.size());
    RecursiveLockRelease(&adapter->Lock);
    return packet;
  }

  // Hands a plug-in packet up the stack as the packet path does, under the
  // adapter's Lock.
  static void Indicate(ADAPTER* adapter, QZPACKET* packet) {
    RecursiveLockAcquire(&adapter->Lock);
    PacketRecvIndication(adapter, packet);
    RecursiveLockRelease(&adapter->Lock);
  }

  static std::vector<hostsim::Event> EventsOf(hostsim::EventKind kind) {
    std::vector<hostsim::Event> out;
    for (hostsim::Event& e : hostsim::Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
};

}  // namespace vyraim_test
