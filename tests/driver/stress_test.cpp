// Many hands at once: senders, an indicator of the plug-in's own packets, a
// binder that adds and removes adapters and an agent sending control
// requests, all on their own threads. Run under ThreadSanitizer by the test
// script; at the end everything must be back.
#include <atomic>
#include <thread>

#include "adapter_fixture.h"
#include "entry/hooks.h"

namespace vyraim_test {
namespace {

using StressTest = AdapterTest;

constexpr int kSenders = 3;
constexpr int kSends = 400;
constexpr int kBindCycles = 12;
constexpr int kRequests = 150;

TEST_F(StressTest, TrafficBindingsAndRequestsTogether) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5)), Binding("eth1", 2, Ip(10, 0, 1, 5))});
  MacBlock.NumSubnetFilters = 1;  // every sent frame is copied
  const std::vector<std::string> names = {"eth0", "eth1", "eth2", "eth3"};
  std::atomic<bool> binderDone{false};
  std::vector<std::thread> threads;

  for (int s = 0; s < kSenders; s++) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kSends; i++) {
        const std::string& name = names[static_cast<size_t>(i + s) % names.size()];
        hostsim::Send(name, UdpFrame(static_cast<uint8_t>(i)), {static_cast<size_t>(i % 7), 3});
        if (i % 5 == 0) hostsim::Receive(name, UdpFrame());
      }
    });
  }

  threads.emplace_back([&] {
    // The plug-in's own frames, handed up while adapters come and go.
    for (int i = 0; !binderDone || i < kSends; i++) {
      QZ_BINDING binding = hostsim::FindBinding(names[static_cast<size_t>(i) % names.size()]);
      if (binding == nullptr) continue;  // none would mean the first adapter
      ADAPTER* adapter = AdapterLookup(binding);
      if (adapter == nullptr) continue;
      RecursiveLockAcquire(&adapter->Lock);
      // The builder refuses an adapter that is unbinding; the pool is freed
      // only under the Lock held here.
      QZPACKET* packet = PluginPacket(adapter, UdpFrame(0x77));
      if (packet != nullptr) PacketRecvIndication(adapter, packet);
      RecursiveLockRelease(&adapter->Lock);
      AdapterDereference(adapter);
      hostsim::Flush();
    }
  });

  threads.emplace_back([&] {
    for (int i = 0; i < kBindCycles; i++) {
      hostsim::AddBinding(Binding("eth2", 3, Ip(10, 0, 2, 5)));
      hostsim::AddBinding(Binding("eth3", 4, Ip(10, 0, 3, 5)));
      hostsim::RaiseStatus("eth2", static_cast<ULONG>(NDIS_STATUS_MEDIA_DISCONNECT));
      hostsim::SetAddresses("eth0", {Ip(10, 0, 0, static_cast<uint8_t>(5 + i % 2))});
      hostsim::RemoveBinding("eth2");
      hostsim::RemoveBinding("eth3");
    }
    binderDone = true;
  });

  threads.emplace_back([&] {
    for (int i = 0; i < kRequests; i++) {
      km::UserHandle handle;
      ASSERT_EQ(km::UserOpen("\\\\.\\Vyraim", &handle), STATUS_SUCCESS);
      std::vector<uint8_t> none;
      std::vector<uint8_t> out(64);
      const uint8_t flag = static_cast<uint8_t>(i % 2);
      EXPECT_EQ(km::UserDeviceIoControl(handle, 0xDADA2025, {flag, 0, 0, 0}, &none).status, STATUS_SUCCESS);
      km::UserDeviceIoControl(handle, 0xDADA2002, {}, &out);
      EXPECT_EQ(km::UserDeviceIoControl(handle, 0xDADA2021, {0, 0, 0, 0}, &none).status, STATUS_SUCCESS);
      km::UserClose(&handle);
    }
  });

  for (std::thread& t : threads) t.join();
  hostsim::Flush();
  MacBlock.NumSubnetFilters = 0;

  EXPECT_EQ(AdapterCount, 2u);
  EXPECT_EQ(MacBlock.OpenHandleCount, 0);
  EXPECT_EQ(SendHooksInFlight, 0);
  EXPECT_EQ(ReceiveHooksInFlight, 0);
  EXPECT_EQ(IndicationsOutstanding, 0);
  EXPECT_EQ(SendsOutstanding, 0);
  EXPECT_GT(EventsOf(hostsim::EventKind::Up).size(), 0u);
}

}  // namespace
}  // namespace vyraim_test
