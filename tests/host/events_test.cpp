#include <string>

#include "fake_plugin.h"

namespace hosttest {
namespace {

using HostStatusEvents = HostTest;

std::vector<ULONG> StatusCodes() {
  std::vector<ULONG> codes;
  for (const hostsim::Event& e : hostsim::Events()) {
    if (e.kind == hostsim::EventKind::Status) codes.push_back(e.code);
  }
  return codes;
}

TEST_F(HostStatusEvents, OnlyAnAttachedPluginHearsThem) {
  hostsim::AddBinding(Adapter("eth0"));
  EXPECT_TRUE(hostsim::RaiseStatus("eth0", NDIS_STATUS_MEDIA_CONNECT));  // nobody registered
  ASSERT_EQ(plug.Register(), STATUS_SUCCESS);
  EXPECT_TRUE(hostsim::RaiseStatus("eth0", NDIS_STATUS_MEDIA_CONNECT));  // no filter attached
  EXPECT_TRUE(hostsim::Events().empty());
  EXPECT_TRUE(plug.Calls().empty());

  filter = plug.Attach();
  ASSERT_TRUE(hostsim::Attached());
  EXPECT_TRUE(hostsim::RaiseStatus("eth0", NDIS_STATUS_MEDIA_DISCONNECT));
  std::vector<HookCall> calls = plug.Calls(HookCall::Status);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].binding, hostsim::FindBinding("eth0"));
  EXPECT_EQ(calls[0].code, static_cast<ULONG>(NDIS_STATUS_MEDIA_DISCONNECT));
  EXPECT_EQ(calls[0].irql, DISPATCH_LEVEL);
  std::vector<hostsim::Event> events = hostsim::Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, hostsim::EventKind::Status);
  EXPECT_EQ(events[0].adapter, "eth0");
  EXPECT_EQ(events[0].code, static_cast<ULONG>(NDIS_STATUS_MEDIA_DISCONNECT));
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  ASSERT_EQ(plug.Disable(), QZ_STATUS_SUCCESS);
  EXPECT_TRUE(hostsim::RaiseStatus("eth0", NDIS_STATUS_MEDIA_CONNECT));
  EXPECT_EQ(plug.Calls(HookCall::Status).size(), 1u);
  EXPECT_EQ(hostsim::Events().size(), 1u);
  EXPECT_FALSE(hostsim::RaiseStatus("eth9", NDIS_STATUS_MEDIA_CONNECT));
}

TEST_F(HostStatusEvents, BindingChangesOnceAttached) {
  Attach();
  std::vector<std::pair<ULONG, ULONG>> seen;  // code, bindings listed during the hook
  std::vector<ULONG> addressSizes;
  plug.onStatus = [&](const HookCall& call) {
    PVOID handles[8];
    ULONG count = 8;
    EXPECT_EQ(plug.ListBinding(handles, &count), QZ_STATUS_SUCCESS);
    seen.emplace_back(call.code, count);
    if (call.code == QZ_STATUS_ADDRESS_CHANGE) {
      ULONG size = 0;
      plug.GetNetworkAddr(call.binding, nullptr, &size);
      addressSizes.push_back(size);
    }
  };

  QZ_BINDING eth1 = hostsim::AddBinding(Adapter("eth1"));
  ASSERT_NE(eth1, nullptr);
  EXPECT_TRUE(hostsim::SetAddresses("eth1", {0x0100000A, 0x0200000A}, false));
  EXPECT_TRUE(hostsim::SetAddresses("eth1", {0x0300000A}));
  ASSERT_TRUE(hostsim::RemoveBinding("eth1"));

  // The unbind comes while the binding is still listed; the new addresses
  // are in place when the change is raised.
  EXPECT_EQ(seen, (std::vector<std::pair<ULONG, ULONG>>{
                      {QZ_STATUS_BIND, 2}, {QZ_STATUS_ADDRESS_CHANGE, 2}, {QZ_STATUS_UNBIND, 2}}));
  EXPECT_EQ(addressSizes, (std::vector<ULONG>{16}));
  for (const HookCall& call : plug.Calls(HookCall::Status)) EXPECT_EQ(call.binding, eth1);
  EXPECT_EQ(StatusCodes(),
            (std::vector<ULONG>{QZ_STATUS_BIND, QZ_STATUS_ADDRESS_CHANGE, QZ_STATUS_UNBIND}));
  EXPECT_EQ(hostsim::Bindings(), (std::vector<std::string>{"eth0"}));
  ExpectClean();
}

TEST_F(HostStatusEvents, RequestReplyReachesTheHook) {
  Attach();
  const Bytes mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_TRUE(hostsim::ReplyRequest("eth0", OID_802_3_CURRENT_ADDRESS, mac, STATUS_SUCCESS));
  EXPECT_FALSE(hostsim::ReplyRequest("eth9", OID_802_3_CURRENT_ADDRESS, mac, STATUS_SUCCESS));
  std::vector<HookCall> calls = plug.Calls(HookCall::RequestReplied);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].binding, eth0);
  EXPECT_EQ(calls[0].oid, static_cast<ULONG>(OID_802_3_CURRENT_ADDRESS));
  EXPECT_EQ(calls[0].bytes, mac);
  EXPECT_EQ(calls[0].status, STATUS_SUCCESS);
  EXPECT_EQ(calls[0].irql, DISPATCH_LEVEL);
}

TEST_F(HostStatusEvents, ObserverSeesEachEventAsItHappens) {
  Attach();
  km::ClockAdvance(5 * km::kTicksPerSecond);
  std::vector<hostsim::Event> observed;
  std::vector<int64_t> clockAtEvent;
  hostsim::SetObserver([&](const hostsim::Event& e) {
    observed.push_back(e);
    clockAtEvent.push_back(km::ClockNow());
  });
  hostsim::RaiseStatus("eth0", NDIS_STATUS_MEDIA_CONNECT);
  km::ClockAdvance(km::kTicksPerMillisecond);
  hostsim::Send("eth0", FrameOf(60));

  std::vector<hostsim::Event> events = hostsim::Events();
  ASSERT_EQ(observed.size(), 2u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(observed[0].kind, hostsim::EventKind::Status);
  EXPECT_EQ(observed[1].kind, hostsim::EventKind::Passed);
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_EQ(observed[i].kind, events[i].kind);
    EXPECT_EQ(observed[i].time, events[i].time);
    EXPECT_EQ(events[i].time, clockAtEvent[i]);
  }
  EXPECT_EQ(events[1].time - events[0].time, km::kTicksPerMillisecond);

  hostsim::ClearEvents();
  EXPECT_TRUE(hostsim::Events().empty());
  hostsim::SetObserver({});
  hostsim::RaiseStatus("eth0", NDIS_STATUS_MEDIA_CONNECT);
  EXPECT_EQ(observed.size(), 2u);
  EXPECT_EQ(hostsim::Events().size(), 1u);
  ExpectClean();
}

}  // namespace
}  // namespace hosttest
