// Reset puts back the first state whatever was left running or open.
#include <vector>

#include "kernel_test.h"

namespace {

using KernelReset = KernelTest;

// Creates a device and a link and sets no unload routine, so removing both falls to Reset.
NTSTATUS LeftoverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name = Unicode(u"\\Device\\Leftover");
  UNICODE_STRING link = Unicode(u"\\DosDevices\\Leftover");
  PDEVICE_OBJECT device;
  NTSTATUS status = IoCreateDevice(driver, 32, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (NT_SUCCESS(status)) status = IoCreateSymbolicLink(&link, &name);
  // Without this handler the slot would keep the default routine, which refuses requests, and the
  // device could not be opened successfully.
  driver->MajorFunction[IRP_MJ_CREATE] = [](PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  };
  return status;
}

TEST_F(KernelReset, ForgetsEverythingLeftBehind) {
  // Counts echoed debug output: "before" makes it 1, and "after" must not add to it once Reset has
  // removed the callback.
  int echoes = 0;
  km::DebugSetEcho([&](const std::string&) { ++echoes; });
  DbgPrint("before");
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(km::LoadDriver("\\Driver\\Leftover", LeftoverEntry, "", &driver), STATUS_SUCCESS);
  km::UserHandle handle;
  ASSERT_EQ(km::UserOpen("\\\\.\\Leftover", &handle), STATUS_SUCCESS);
  // Built but never sent, so the request is still alive when Reset runs. The transfer method and
  // the output buffer also give it an MDL to clean up.
  PIRP unsent = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_OUT_DIRECT, 0),
                                              handle.file->DeviceObject, nullptr, 0, &echoes, sizeof(echoes),
                                              FALSE, nullptr, nullptr);
  ASSERT_NE(unsent, nullptr);

  km::RegistrySetDword("\\Registry\\Machine\\Key", "Value", 1);
  UNICODE_STRING keyName = Unicode(u"\\Registry\\Machine\\Key");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key;
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);

  // Static, so the storage of the timer is still there for anything that refers to it after the
  // test body ends.
  static NDIS_TIMER timer;
  NdisInitializeTimer(
      &timer, [](PVOID, PVOID, PVOID, PVOID) { ADD_FAILURE() << "timer ran after Reset"; }, nullptr);
  // Leaves the clock in real-time mode with a timer due in 60 seconds, so Reset has to stop a
  // running clock and disarm the timer.
  km::ClockUseRealTime(true);
  NdisSetTimer(&timer, 60 * 1000);

  PVOID block = nullptr;
  NdisAllocateMemory(&block, 8, 0, Ticks(-1));
  // The block has 8 bytes, so freeing it as 4 leaves a fault in the ledger. The next allocation
  // leaves a live block as well.
  NdisFreeMemory(block, 4, 0);
  NdisAllocateMemory(&block, 8, 0, Ticks(-1));
  km::FailAllocations(km::Ledger::Ndis, 3);
  km::FailMdlMappings(3);
  km::SetVersion(5, 1);
  // The level is raised and never lowered, so Reset itself has to cope with being called above
  // PASSIVE_LEVEL.
  KeRaiseIrqlToDpcLevel();

  km::Reset();

  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_FALSE(km::ClockIsReal());
  EXPECT_EQ(km::ClockNow(), 0);
  EXPECT_EQ(km::TimersArmed(), 0u);
  // Moves 120 seconds on, well past the 60 of the timer; had it survived, its callback would fail
  // the test.
  km::ClockAdvance(120 * km::kTicksPerSecond);
  EXPECT_EQ(km::DeviceCount(), 0u);
  EXPECT_EQ(km::SymbolicLinkCount(), 0u);
  EXPECT_EQ(km::FileObjectsAlive(), 0u);
  EXPECT_EQ(km::IrpsAlive(), 0u);
  EXPECT_EQ(km::RegistryOpenHandles(), 0u);
  // The same attributes opened the key before, so the failure shows that the key itself is gone
  // and not only the handle.
  EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(km::DebugRecordCount(), 0u);
  EXPECT_EQ(km::LedgerBlocks(), 0u);
  EXPECT_TRUE(km::LedgerFaults().empty());
  RTL_OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  RtlGetVersion(&version);
  // Back to 10.0 from the 5.1 set above.
  EXPECT_EQ(version.dwMajorVersion, 10u);
  EXPECT_EQ(version.dwMinorVersion, 0u);

  // Every fault switch is off again.
  EXPECT_EQ(NdisAllocateMemory(&block, 8, 0, Ticks(-1)), NDIS_STATUS_SUCCESS);
  NdisFreeMemory(block, 8, 0);
  int mapped = 0;
  PMDL mdl = IoAllocateMdl(&mapped, sizeof(mapped), FALSE, FALSE, nullptr);
  // Three mapping failures were armed before Reset; if one were left, this would return null.
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), &mapped);
  IoFreeMdl(mdl);
  DbgPrint("after");
  EXPECT_EQ(echoes, 1);
}

}  // namespace
