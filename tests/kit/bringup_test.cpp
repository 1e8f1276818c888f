// The bring-up's audit stands between a leak and a passing test, so it must
// see each thing a plug-in can leave behind, and nothing once it is gone.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/debug.h"
#include "base/host.h"
#include "bringup.h"
#include "kernel/control.h"

namespace kit {
namespace {

bool Lists(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
}

class BringupTest : public ::testing::Test {
 protected:
  void SetUp() override { StartMachine(); }
  void TearDown() override {
    if (driver_ != nullptr) UnloadPlugin(&driver_);
    StopMachine();
  }
  PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(BringupTest, TheAuditListsWhatALoadedPluginHoldsAndNothingOnceItIsGone) {
  ASSERT_EQ(LoadPlugin(&driver_, {DBG_FILTER, {Binding("eth0", 1, 0x0500000a)}}), STATUS_SUCCESS);
  EXPECT_EQ(DebugFlags(), static_cast<ULONG>(DBG_FILTER));
  EXPECT_EQ(hostsim::Bindings(), std::vector<std::string>{"eth0"});
  const std::vector<std::string> loaded = Leftovers();
  for (const char* start : {"ledger blocks not given back: ", "file objects alive: ",
                            "the device \\Device\\Vyraim is still there",
                            "the link \\DosDevices\\Vyraim is still there", "the host still holds a registration",
                            "host memory blocks not freed: "}) {
    EXPECT_TRUE(Lists(loaded, start)) << start;
  }
  EXPECT_EQ(PacketsLeft(), std::vector<std::string>{});
  UnloadPlugin(&driver_);
  EXPECT_EQ(driver_, nullptr);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(BringupTest, PacketsAndTheHostsFaultsAreSeenWhileLoaded) {
  ASSERT_EQ(LoadPlugin(&driver_), STATUS_SUCCESS);
  QZPACKET* packet = nullptr;
  ASSERT_EQ(AllocatePacket(0, &packet), QZ_STATUS_SUCCESS);
  EXPECT_EQ(PacketsLeft(), std::vector<std::string>{"host packets alive: 1"});
  FreePacket(packet, 1);
  EXPECT_EQ(PacketsLeft(), std::vector<std::string>{});
  FreePacket(packet, 1);  // the host names the second free
  const std::vector<std::string> left = PacketsLeft();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("host fault: ")) << left[0];
  EXPECT_TRUE(Lists(Leftovers(), "host fault: "));
}

}  // namespace
}  // namespace kit
