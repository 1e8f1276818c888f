// The host's status and error hooks, and the control device's requests
// reaching the dispatcher.
#include "fixture.h"
#include "kernel/ndis.h"
#include "plugin/core.h"
#include "base/debug.h"
#include "proto_mini/adapter.h"

namespace vyraim_test {
namespace {

using PluginStatusTest = PluginTest;

TEST_F(PluginStatusTest, BindAndUnbindEventsAddAndRemoveAdapters) {
  hostsim::AddBinding(Binding("eth0", 1, Ip(10, 0, 0, 5)));
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(AdapterCount, 1u);

  hostsim::AddBinding(Binding("eth1", 2, Ip(10, 0, 1, 5)));
  EXPECT_EQ(AdapterCount, 2u);
  EXPECT_EQ(AdapterList->BindingHandle, hostsim::FindBinding("eth1"));
  hostsim::RemoveBinding("eth0");
  EXPECT_EQ(AdapterCount, 1u);
  EXPECT_EQ(AdapterList->BindingHandle, hostsim::FindBinding("eth1"));

  // Link events and unknown codes are answered with success.
  for (ULONG code : {QZ_STATUS_ADDRESS_CHANGE, static_cast<ULONG>(NDIS_STATUS_MEDIA_CONNECT), 0x12345678u}) {
    EXPECT_EQ(VyraStatus(hostsim::FindBinding("eth1"), code), QZ_STATUS_SUCCESS);
  }
  EXPECT_EQ(AdapterCount, 1u);
}

TEST_F(PluginStatusTest, HostUnloadingIsAWarningAndErrorsAreAlwaysPrinted) {
  hostsim::AddBinding(Binding("eth0", 1, Ip(10, 0, 0, 5)));
  ASSERT_EQ(Load(), STATUS_SUCCESS);  // no key: DbgFlags 3
  hostsim::RaiseStatus("eth0", QZ_STATUS_ZEL_UNLOADING);
  EXPECT_TRUE(Printed("--QZ_STATUS_ZEL_UNLOADING--\n"));

  SetDebugFlags(0);
  VyraError(0xE1230099, "host trouble");
  EXPECT_TRUE(Printed("PLUGIN ERROR CALLED!, status =e1230099 \n"));
  EXPECT_TRUE(Printed("Desciption: host trouble\n"));
}

TEST_F(PluginStatusTest, ControlDeviceRequestsReachTheDispatcher) {
  km::RegistrySetDword(kParameters, "MebrinDebugFlag", 0x100);
  ASSERT_EQ(Load(), STATUS_SUCCESS);

  km::UserHandle first, second;
  ASSERT_EQ(km::UserOpen("\\\\.\\Vyraim", &first), STATUS_SUCCESS);
  ASSERT_EQ(km::UserOpen("\\DosDevices\\Vyraim", &second), STATUS_SUCCESS);
  EXPECT_EQ(km::UserClose(&second), STATUS_SUCCESS);
  EXPECT_EQ(MacBlock.OpenHandleCount, 1);
  EXPECT_TRUE(Printed("**&** Open Handle Count increased to 2\n"));
  EXPECT_TRUE(Printed("**&** Open Handle Count decreased to 1\n"));

  std::vector<uint8_t> out(4);
  km::UserDeviceIoControl(first, 0xDADA2000, {}, &out);  // refused: METHOD_BUFFERED
  EXPECT_EQ(km::UserClose(&first), STATUS_SUCCESS);
  EXPECT_EQ(CountPrinted("==>IoctlDispatch: MajorFunction: 0x0000\n"), 2u);
  EXPECT_EQ(CountPrinted("==>IoctlDispatch: MajorFunction: 0x0002\n"), 2u);
  EXPECT_EQ(CountPrinted("==>IoctlDispatch: MajorFunction: 0x000e\n"), 1u);
  EXPECT_EQ(CountPrinted("<== IoctlDispatch\n"), 5u);
}

// The control device's requests decide every sent frame's fate: only the
// system and administrators may open it.
TEST_F(PluginStatusTest, OnlyPrivilegedCallersOpenTheControlDevice) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  for (km::Caller caller : {km::Caller::System, km::Caller::Administrator}) {
    km::UserHandle handle;
    ASSERT_EQ(km::UserOpen("\\\\.\\Vyraim", &handle, caller), STATUS_SUCCESS);
    km::UserClose(&handle);
  }
  km::UserHandle handle;
  EXPECT_EQ(km::UserOpen("\\\\.\\Vyraim", &handle, km::Caller::User), STATUS_ACCESS_DENIED);
  EXPECT_EQ(MacBlock.OpenHandleCount, 0);
}

TEST_F(PluginStatusTest, OpeningAfterUnloadFindsNoDevice) {
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Unload();
  km::UserHandle handle;
  EXPECT_EQ(km::UserOpen("\\\\.\\Vyraim", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace vyraim_test
