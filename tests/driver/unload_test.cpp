// Unload: the drain of everything in flight, the pauses, and the release.
#include <map>

#include "entry/hooks.h"
#include "fixture.h"
#include "kernel/ndis.h"

namespace vyraim_test {
namespace {

using PluginUnloadTest = PluginTest;

VOID CompleteHeldRoutine(PVOID, PVOID, PVOID, PVOID) { hostsim::CompleteHeld(); }

const hostsim::Frame kFrame = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00,
                               0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 5, 10, 0, 0, 1};

TEST_F(PluginUnloadTest, WaitsInOneSecondStepsUntilTheHostReturnsWhatItHolds) {
  km::RegistrySetDword(kParameters, "MebrinDebugFlag", 0x4);
  hostsim::AddBinding(Binding("eth0", 1, Ip(10, 0, 0, 5)));
  ASSERT_EQ(Load(), STATUS_SUCCESS);

  // Five sends the host has not finished with yet.
  hostsim::SetHold(true);
  for (int i = 0; i < 5; i++) {
    hostsim::SendResult result = hostsim::Send("eth0", kFrame);
    ASSERT_TRUE(result.called);
    EXPECT_FALSE(result.consumed);
  }
  EXPECT_EQ(SendHooksInFlight, 5);

  // The host finishes them 3.5 s into the unload.
  NDIS_TIMER release;
  NdisInitializeTimer(&release, CompleteHeldRoutine, nullptr);
  NdisSetTimer(&release, 3500);

  std::map<std::string, int64_t> printedAt;
  int64_t start = km::ClockNow();
  km::DebugSetEcho([&](const std::string& line) { printedAt[line] = km::ClockNow() - start; });
  Unload();
  km::DebugSetEcho({});

  // Polled at 1, 2, 3 and 4 s: the fourth poll sees the counter clear.
  EXPECT_EQ(printedAt.at("PluginUnload()\n"), 0);
  EXPECT_EQ(printedAt.at("DeleteAdapters\n"), 4 * km::kTicksPerSecond);
  EXPECT_EQ(km::ClockNow() - start, 10 * km::kTicksPerSecond);
  EXPECT_EQ(hostsim::GetStats().held, 0u);
}

TEST_F(PluginUnloadTest, DetachFailureIsPrintedAndUnloadGoesOn) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  hostsim::FailSlot(QzSlotDetachFilter, QZ_STATUS_FAILURE);
  Unload();
  EXPECT_TRUE(Printed("QzZelDetachFilter() failed! w/ rc=e1230001\n"));
  EXPECT_TRUE(Printed("RemovePluginFromFilter() failed! w/ rc=e1230001\n"));
  // The host still counts the plug-in attached; unregistration ended it.
  EXPECT_FALSE(hostsim::Registered());
}

}  // namespace
}  // namespace vyraim_test
