// Loading: the control device and its link, registration with the host,
// cataloguing the bindings, attaching, and releasing everything when any
// step fails.
#include <cstring>

#include "fixture.h"
#include "plugin/core.h"
#include "base/host.h"
#include "base/debug.h"
#include "proto_mini/adapter.h"

namespace vyraim_test {
namespace {

using PluginLoadTest = PluginTest;

TEST_F(PluginLoadTest, FullCycleRegistersAttachesAndGivesEverythingBack) {
  km::RegistrySetDword(kParameters, "MebrinDebugFlag", 0x4);
  hostsim::AddBinding(Binding("eth0", 1, Ip(10, 0, 0, 5)));
  hostsim::AddBinding(Binding("eth1", 2, Ip(10, 0, 1, 5)));

  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_TRUE(hostsim::Registered());
  EXPECT_TRUE(hostsim::Attached());
  EXPECT_TRUE(km::DeviceExists("\\Device\\Vyraim"));
  EXPECT_TRUE(km::SymbolicLinkExists("\\DosDevices\\Vyraim"));
  EXPECT_EQ(AdapterCount, 2u);
  // Newest first: the host listed eth0 first.
  ASSERT_NE(AdapterList, nullptr);
  EXPECT_EQ(AdapterList->BindingHandle, hostsim::FindBinding("eth1"));

  // The host block's layout was copied and the characteristics handed over.
  ASSERT_NE(Plugin, nullptr);
  EXPECT_EQ(std::memcmp(Plugin->Tag, "PLUG", 4), 0);
  EXPECT_EQ(std::memcmp(Plugin->Characteristics, &PluginCharacteristics, sizeof(PluginCharacteristics)), 0);
  ASSERT_NE(Plugin->Name, nullptr);
  EXPECT_EQ(std::u16string(Plugin->Name->Buffer, Plugin->Name->Length / 2), u"Vyraim");
  EXPECT_EQ(Plugin->HostFileRef, &HostFileObject);
  EXPECT_NE(HostLayout[QzLayoutTotalLength], HostLayout[QzLayoutPluginContext]);
  for (UCHAR byte : MacBlock.MacCompareAddr) EXPECT_EQ(byte, 0xFF);

  std::vector<std::string> expected = {
      "-->ReadSettings Reg Key Open RC==0x0\n",
      "ReadSettings Reading\n",
      "ReadSettings: DbgFlags 4 type==4\n",
      "ReadSettings IPSourceForce read error C0000034\n",
      "<--ReadSettings\n",
      "PluginDeviceCreated()\n",
  };
  EXPECT_EQ(km::DebugRecords(), expected);

  km::DebugClear();
  int64_t start = km::ClockNow();
  Unload();
  expected = {
      "PluginUnload()\n",
      "RemovePluginFromFilter rc=21230000\n",
      "DeleteAdapters Looping...\n",
      "DeleteAdapters Looping...\n",
      "DeleteAdapters\n",
      "PluginUnload - end\n",
  };
  EXPECT_EQ(km::DebugRecords(), expected);
  // Two 3-second pauses, on the virtual clock.
  EXPECT_EQ(km::ClockNow() - start, 6 * km::kTicksPerSecond);
  EXPECT_FALSE(hostsim::Attached());
  EXPECT_EQ(Plugin, nullptr);
  EXPECT_EQ(ControlDevice, nullptr);
}

TEST_F(PluginLoadTest, NoHostDeviceFailsAndLeavesNoDeviceOrLink) {
  hostsim::Uninstall();
  EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(driver_, nullptr);
  EXPECT_EQ(Plugin, nullptr);
  EXPECT_EQ(km::DeviceCount(), 0u);
  EXPECT_EQ(km::SymbolicLinkCount(), 0u);
}

TEST_F(PluginLoadTest, HostReplyWithoutHostBlockFailsAndReleasesEverything) {
  for (hostsim::Reply reply : {hostsim::Reply::NoBlock, hostsim::Reply::BadTag}) {
    SCOPED_TRACE(static_cast<int>(reply));
    hostsim::SetReply(reply);
    hostsim::AddBinding(Binding("eth0", 1, Ip(10, 0, 0, 5)));
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Plugin, nullptr);
    ExpectNothingLeft();
    hostsim::RemoveBinding("eth0");
  }
}

TEST_F(PluginLoadTest, RegistrationAbovePassiveLevelFindsNoHost) {
  PLUGIN block = {};
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  QZ_STATUS status = RegisterPlugin(&block);
  KeLowerIrql(old);
  EXPECT_EQ(status, QZ_STATUS_HOST_NOT_FOUND);
  EXPECT_EQ(km::FileObjectsAlive(), 0u);
}

TEST_F(PluginLoadTest, MoreThan64BindingsWarnsAndCataloguesTheFirst64) {
  for (int i = 0; i < 70; i++) {
    hostsim::AddBinding(Binding("eth" + std::to_string(i), static_cast<uint8_t>(i), Ip(10, 0, 0, 1)));
  }
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_TRUE(Printed("Warning: not cataloging all adapters\n"));
  EXPECT_EQ(AdapterCount, 64u);
  // The last one catalogued heads the list.
  EXPECT_EQ(AdapterList->BindingHandle, hostsim::FindBinding("eth63"));
}

TEST_F(PluginLoadTest, PartialFilterListAttachesTheFirstFilter) {
  hostsim::SetFilterCount(3);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_TRUE(hostsim::Attached());
  QZ_FILTER_HANDLE handles[3] = {};
  ULONG count = 3;
  ASSERT_EQ(ListFilter(handles, &count), QZ_STATUS_SUCCESS);
  EXPECT_EQ(FilterHandle, handles[0]);
}

TEST_F(PluginLoadTest, OsVersionSetsTheFlagFrom62On) {
  struct Case {
    ULONG major, minor;
    UCHAR expected;
  } cases[] = {
      {10, 0, 0},  // minor below 2, whatever the major
      {6, 2, 1},
      {6, 3, 1},
      {6, 1, 0},
      {5, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    km::SetVersion(c.major, c.minor);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(OsAtLeast62, c.expected);
    Unload();
  }
}

// A failure after registration unregisters; every failure gives everything
// back and leaves no adapter.
TEST_F(PluginLoadTest, FailuresAfterRegistrationUnregisterAndReleaseEverything) {
  struct Case {
    const char* name;
    QZ_SLOT slot;
    std::vector<std::string> lines;
  } cases[] = {
      {"list bindings",
       QzSlotListBinding,
       {"QzZelListBinding() failed w/ rc=e1230001\n", "AddBindings() failed! w/ rc=e1230001\n"}},
      {"list filters", QzSlotListFilter, {"AddPluginToFilter() failed! w/ rc=e1230001\n"}},
      {"attach",
       QzSlotAttachFilter,
       {"QzZelAttachFilter() failed w/ rc=e1230001\n", "AddPluginToFilter() failed! w/ rc=e1230001\n"}},
  };
  hostsim::AddBinding(Binding("eth0", 1, Ip(10, 0, 0, 5)));
  hostsim::AddBinding(Binding("eth1", 2, Ip(10, 0, 1, 5)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    km::DebugClear();
    hostsim::FailSlot(c.slot, QZ_STATUS_FAILURE);
    EXPECT_EQ(Load(), STATUS_UNSUCCESSFUL);
    for (const std::string& line : c.lines) EXPECT_TRUE(Printed(line)) << line;
    EXPECT_EQ(AdapterList, nullptr);
    ExpectNothingLeft();
  }
}

// Whichever allocation of the load fails, the load fails cleanly.
TEST_F(PluginLoadTest, EveryAllocationFailureIsReleasedCleanly) {
  km::RegistryCreateKey(kParameters);
  hostsim::AddBinding(Binding("eth0", 1, Ip(10, 0, 0, 5)));
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  size_t allocations = km::LedgerBlocks(km::Ledger::Ndis);
  Unload();
  ASSERT_GT(allocations, 0u);
  // The registry buffers come and go during the load, so there are more
  // allocations than blocks held; failing past the end just loads.
  unsigned failedLoads = 0;
  for (unsigned skip = 0; skip < allocations + 4; skip++) {
    SCOPED_TRACE(skip);
    km::FailAllocations(km::Ledger::Ndis, 1, skip);
    NTSTATUS status = Load();
    if (status == STATUS_SUCCESS) {
      Unload();
    } else {
      failedLoads++;
      EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
      EXPECT_EQ(driver_, nullptr);
    }
    km::FailAllocations(km::Ledger::Ndis, 0);
    ExpectNothingLeft();
  }
  // Every block the load keeps is one whose loss fails it.
  EXPECT_GE(failedLoads, allocations);
}

}  // namespace
}  // namespace vyraim_test
