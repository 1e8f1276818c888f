// Adapters: what binding records, the address queries, link events,
// references and the unbind that waits for the host.
#include "adapter_fixture.h"

namespace vyraim_test {
namespace {

const ULONG kMediaConnect = static_cast<ULONG>(NDIS_STATUS_MEDIA_CONNECT);
const ULONG kMediaDisconnect = static_cast<ULONG>(NDIS_STATUS_MEDIA_DISCONNECT);
const ULONG kWanUp = static_cast<ULONG>(NDIS_STATUS_WAN_LINE_UP);
const ULONG kWanDown = static_cast<ULONG>(NDIS_STATUS_WAN_LINE_DOWN);

TEST_F(AdapterTest, BindingRecordsWhatTheHostTells) {
  hostsim::BindingSetup wired = {"eth0", {2, 0, 0, 0, 0, 0x31}, "Wired", {Ip(10, 0, 0, 5), Ip(10, 0, 0, 6)}, true};
  hostsim::BindingSetup idle = {"eth1", {2, 0, 0, 0, 0, 0x32}, "Idle", {}, false};
  LoadWith(0x2, {wired, idle});

  ADAPTER* a = AdapterOf("eth0");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::memcmp(a->MacAddress, wired.mac.data(), 6), 0);
  EXPECT_EQ(std::string(a->MacName.Buffer, a->MacName.Length), "Wired");
  EXPECT_EQ(a->MacName.MaximumLength, 100);
  char description[64];
  std::snprintf(description, sizeof(description), "Adapter: 0x%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a)));
  EXPECT_EQ(std::string(a->Description.Buffer, a->Description.Length), description);
  EXPECT_EQ(a->IpAddr, Ip(10, 0, 0, 5));
  EXPECT_TRUE(AdapterFlagSet(a, ADAPTER_HAS_IP));
  EXPECT_EQ(a->LinkStatus, kMediaConnect);
  EXPECT_EQ(a->RefCount, 2u);  // the list's and the armed timer's
  EXPECT_EQ(a->CoalesceFreeQueue.Count, 2000u);
  EXPECT_EQ(a->CoalesceDesc[1999].Buffer, a->CoalesceBuffer + 1999 * 9152);
  EXPECT_TRUE(Printed("ProcessAdapterFound: MAC address set: 02:00:00:00:00:31\n"));
  EXPECT_TRUE(Printed("Wired\n"));
  EXPECT_TRUE(Printed(std::string(description) + "\n"));

  ADAPTER* b = AdapterOf("eth1");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->IpAddr, 0u);
  EXPECT_FALSE(AdapterFlagSet(b, ADAPTER_HAS_IP));
  EXPECT_EQ(b->NetworkAddressList, nullptr);
  EXPECT_EQ(b->LinkStatus, kMediaDisconnect);
  EXPECT_EQ(km::TimersArmed(), 2u);
}

TEST_F(AdapterTest, QueryFailuresLeaveDefaults) {
  hostsim::FailSlot(QzSlotGetMacAddress, QZ_STATUS_FAILURE);
  hostsim::FailSlot(QzSlotGetMacNameEx, QZ_STATUS_FAILURE);
  hostsim::FailSlot(QzSlotGetMediaConnectStatus, QZ_STATUS_FAILURE);
  hostsim::FailSlot(QzSlotGetNetworkAddr, QZ_STATUS_FAILURE);
  LoadWith(0x2, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  ASSERT_NE(a, nullptr);
  for (UCHAR byte : a->MacAddress) EXPECT_EQ(byte, 0);
  EXPECT_EQ(a->MacName.Length, 0);
  EXPECT_EQ(a->MacName.Buffer[0], '\0');
  EXPECT_EQ(a->IpAddr, 0u);
  EXPECT_EQ(a->LinkStatus, kMediaDisconnect);
  EXPECT_TRUE(Printed("GetMacAddress failed rc=e1230001; will obtain MAC at send\n"));
  EXPECT_TRUE(Printed("GetNetworkAddr rc=e1230001 in QueryNetworkAddress:435\n"));
}

TEST_F(AdapterTest, FailedRecordAllocationBindsNothing) {
  hostsim::FailSlot(QzSlotAllocateMemory, QZ_STATUS_RESOURCES);
  LoadWith(0x2, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  EXPECT_EQ(AdapterCount, 0u);
  EXPECT_TRUE(Printed("malloc rc=e1230005 in ProcessAdapterBound:940\n"));
}

// Without coalescing memory the adapter still binds, and its unbind does
// not wait for descriptors it never had.
TEST_F(AdapterTest, AdapterWithoutCoalescingMemoryBindsAndUnbinds) {
  struct Case {
    unsigned after;  // allocations let through: the record, then the descriptors
    const char* line;
  } cases[] = {
      {1, "Failed to alloc CoalesceDesc rc=e1230005\n"},
      {2, "Failed to alloc CoalesceBuffer rc=e1230005\n"},
  };
  LoadWith(0x2, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    hostsim::FailSlot(QzSlotAllocateMemory, QZ_STATUS_RESOURCES, 1, c.after);
    hostsim::AddBinding({"eth0", {2, 0, 0, 0, 0, 1}, "x", {}, true});
    ADAPTER* a = AdapterOf("eth0");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(Printed(c.line));
    EXPECT_EQ(a->CoalesceDesc, nullptr);
    EXPECT_EQ(a->CoalesceBuffer, nullptr);
    hostsim::RemoveBinding("eth0");
    EXPECT_EQ(AdapterCount, 0u);
    EXPECT_EQ(hostsim::GetStats().memoryBlocks, 0u);
  }
}

// Each retry asks for 24 bytes more than the one before on top of what the
// host last reported: a list that grows by 240 per query fits on the 11th
// try, one that grows by 241 never does.
TEST_F(AdapterTest, AddressListRetriesGrowBy24AndGiveUpAfterEleven) {
  LoadWith(0x2, {});
  struct Case {
    uint32_t growth;
    bool obtained;
  } cases[] = {{100, true}, {240, true}, {241, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.growth);
    km::DebugClear();
    hostsim::AddBinding({"eth0", {2, 0, 0, 0, 0, 1}, "x", {Ip(10, 0, 0, 7)}, true});
    hostsim::SetAddressGrowth("eth0", c.growth);
    hostsim::SetAddresses("eth0", {Ip(10, 0, 0, 8)});
    ADAPTER* a = AdapterOf("eth0");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->IpAddr, c.obtained ? Ip(10, 0, 0, 8) : 0u);
    EXPECT_EQ(AdapterFlagSet(a, ADAPTER_HAS_IP), c.obtained);
    EXPECT_EQ(Printed("Can not get all the IPs after many attempts\n"), !c.obtained);
    hostsim::RemoveBinding("eth0");
  }
}

TEST_F(AdapterTest, AddressChangeFollowsTheHostsList) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  hostsim::SetAddresses("eth0", {Ip(192, 168, 0, 9), Ip(10, 0, 0, 5)});
  EXPECT_EQ(a->IpAddr, Ip(192, 168, 0, 9));
  hostsim::SetAddresses("eth0", {});
  EXPECT_EQ(a->IpAddr, 0u);
  EXPECT_FALSE(AdapterFlagSet(a, ADAPTER_HAS_IP));
  EXPECT_EQ(a->NetworkAddressList, nullptr);
  // Record, descriptors and slices: no address list is left behind.
  EXPECT_EQ(hostsim::GetStats().memoryBlocks, 3u);
}

TEST_F(AdapterTest, WanLineStateFollowsTheAddressList) {
  const std::string clear = "==>FragmentClearEntries\n";
  LoadWith(0x402, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");

  hostsim::RaiseStatus("eth0", kWanUp);
  EXPECT_EQ(a->LinkStatus, kWanUp);
  EXPECT_TRUE(AdapterFlagSet(a, ADAPTER_WAN_UP));
  EXPECT_EQ(CountPrinted(clear), 1u);

  // Line down while the host still reports addresses: the line stays up.
  hostsim::RaiseStatus("eth0", kWanDown);
  EXPECT_EQ(a->LinkStatus, kWanUp);
  EXPECT_TRUE(AdapterFlagSet(a, ADAPTER_WAN_UP));
  EXPECT_EQ(CountPrinted(clear), 1u);

  hostsim::SetAddresses("eth0", {}, false);
  hostsim::RaiseStatus("eth0", kWanDown);
  EXPECT_EQ(a->LinkStatus, kWanDown);
  EXPECT_FALSE(AdapterFlagSet(a, ADAPTER_WAN_UP | ADAPTER_HAS_IP));
  EXPECT_EQ(a->IpAddr, 0u);
  EXPECT_EQ(CountPrinted(clear), 2u);
  EXPECT_FALSE(Printed("Warning: LINE UP with no IP\n"));

  hostsim::RaiseStatus("eth0", kWanUp);
  EXPECT_TRUE(Printed("Warning: LINE UP with no IP\n"));
  EXPECT_EQ(a->LinkStatus, kWanDown);
  EXPECT_EQ(CountPrinted(clear), 3u);

  // Addresses back with a line-down event: up again, tables kept.
  hostsim::SetAddresses("eth0", {Ip(10, 0, 0, 6)}, false);
  hostsim::RaiseStatus("eth0", kWanDown);
  EXPECT_EQ(a->LinkStatus, kWanUp);
  EXPECT_EQ(a->IpAddr, Ip(10, 0, 0, 6));
  EXPECT_EQ(CountPrinted(clear), 3u);
}

TEST_F(AdapterTest, MediaEventsClearTheTablesOnlyOnAChange) {
  LoadWith(0x400, {Binding("eth0", 1, Ip(10, 0, 0, 5))});  // connected
  ADAPTER* a = AdapterOf("eth0");
  struct Step {
    ULONG event;
    size_t clears;  // clears seen so far
  } steps[] = {
      {kMediaConnect, 0},     // already connected
      {kMediaDisconnect, 1},
      {kMediaDisconnect, 1},  // a second one in a row
      {kMediaConnect, 2},
      {kMediaConnect, 2},
  };
  for (const Step& step : steps) {
    hostsim::RaiseStatus("eth0", step.event);
    EXPECT_EQ(a->LinkStatus, step.event);
    EXPECT_EQ(CountPrinted("==>FragmentClearEntries\n"), step.clears);
  }
}

TEST_F(AdapterTest, EventsForUnknownBindingsChangeNothing) {
  LoadWith(0x2, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  int stranger = 0;
  for (auto handler : {ProcessAddressChange, ProcessWanLineUp, ProcessWanLineDown, ProcessMediaConnect,
                       ProcessMediaDisconnect}) {
    EXPECT_EQ(handler(&stranger), QZ_STATUS_NO_ADAPTER);
  }
  km::DebugClear();
  EXPECT_EQ(ProcessAdapterUnbound(&stranger), static_cast<QZ_STATUS>(STATUS_NOT_FOUND));
  EXPECT_EQ(km::DebugRecords(), std::vector<std::string>{"bad bind handle in ProcessAdapterUnbound:1122\n"});
  EXPECT_EQ(AdapterCount, 1u);
}

TEST_F(AdapterTest, TimerAgesEverySecondUntilTheUnbind) {
  LoadWith(0x1000, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  km::DebugClear();
  km::ClockAdvance(3 * km::kTicksPerSecond);
  size_t ticks = 0;
  for (const std::string& line : km::DebugRecords()) {
    if (line.starts_with("Spinlock: ") && line.find(" acquired in adapter_timer.cpp (") != std::string::npos) {
      ticks++;
    }
  }
  EXPECT_EQ(ticks, 3u);
  EXPECT_EQ(km::TimersArmed(), 1u);
  hostsim::RemoveBinding("eth0");
  EXPECT_EQ(km::TimersArmed(), 0u);
}

TEST_F(AdapterTest, ReplyToTheAddressRequestSetsTheMac) {
  LoadWith(0x2, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  const std::vector<uint8_t> mac = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  hostsim::ReplyRequest("eth0", 0x01010101, mac, 0);  // another OID
  hostsim::ReplyRequest("eth0", OID_802_3_CURRENT_ADDRESS, mac, static_cast<LONG>(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(a->MacAddress[0], 0x02);
  hostsim::ReplyRequest("eth0", OID_802_3_CURRENT_ADDRESS, mac, 0);
  EXPECT_EQ(std::memcmp(a->MacAddress, mac.data(), 6), 0);
  char line[128];
  std::snprintf(line, sizeof(line), "VyraRequestReplied: MAC address set: %X:   0a:0b:0c:0d:0e:0f\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(a)));
  EXPECT_TRUE(Printed(line));
  EXPECT_EQ(a->RefCount, 2u);
}

// The unbind waits for the host to return what it holds; the record goes
// at the last dereference.
TEST_F(AdapterTest, UnbindWaitsForOutstandingIndicationsAndTheLastReference) {
  LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  ADAPTER* a = AdapterOf("eth0");
  hostsim::SetHold(true);
  for (uint8_t i = 0; i < 3; i++) Indicate(a, PluginPacket(a, UdpFrame(i)));
  EXPECT_EQ(a->OutstandingPackets, 3);

  ADAPTER* held = AdapterLookup(hostsim::FindBinding("eth0"));
  ASSERT_EQ(held, a);
  hostsim::RemoveBinding("eth0");
  EXPECT_TRUE(AdapterFlagSet(a, ADAPTER_UNBINDING | ADAPTER_STOPPING));
  EXPECT_EQ(km::TimersArmed(), 0u);
  for (int returned = 1; returned <= 2; returned++) {
    EXPECT_EQ(hostsim::CompleteHeld(1), 1u);
    EXPECT_EQ(AdapterCount, 1u) << returned << " returned";
  }
  EXPECT_EQ(hostsim::CompleteHeld(1), 1u);
  EXPECT_EQ(AdapterCount, 0u);
  EXPECT_EQ(a->OutstandingPackets, 0);
  // Pool and list gone; the record stays for the reference still held.
  EXPECT_EQ(hostsim::GetStats().memoryBlocks, 1u);
  EXPECT_EQ(a->RefCount, 1u);
  AdapterDereference(held);
  EXPECT_EQ(hostsim::GetStats().memoryBlocks, 0u);
}

}  // namespace
}  // namespace vyraim_test
