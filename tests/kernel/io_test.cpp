// The I/O manager seen from drivers: loading, devices and links, opening a
// device by name, and requests passed down a stack and completed back up.
#include <string>
#include <vector>

#include "kernel_test.h"

namespace {

// Length counts bytes, so it is divided by the size of a WCHAR: 12 bytes of 2-byte characters give
// 6. Each wide character is then narrowed to one char, which keeps only plain ASCII names intact.
std::string Text(PCUNICODE_STRING s) { return std::string(s->Buffer, s->Buffer + s->Length / sizeof(WCHAR)); }

// What the test driver's entry and unload saw, and what its entry should do.
struct EntryScript {
  // Returned by TestEntry once its device exists, so a scripted failure happens with something
  // already created.
  NTSTATUS status = STATUS_SUCCESS;
  bool leaveDevice = false;  // on failure, keep the device it created
  PDRIVER_OBJECT driver = nullptr;
  std::string registryPath;
  // Starts at HIGH_LEVEL so that a check for PASSIVE_LEVEL passes only if the entry ran and stored
  // what it saw.
  KIRQL irql = HIGH_LEVEL;
  PDEVICE_OBJECT device = nullptr;
  int unloads = 0;
  KIRQL unloadIrql = HIGH_LEVEL;
};
// A driver entry and its unload routine are plain functions with no context argument, so the tests
// script them and read their findings through this global. SetUp replaces it before each test.
EntryScript g_entry;

// The loop reads the list head afresh on each turn and relies on IoDeleteDevice to unlink it.
// Following NextDevice instead would read a device that has just been deleted.
VOID TestUnload(PDRIVER_OBJECT driver) {
  ++g_entry.unloads;
  g_entry.unloadIrql = KeGetCurrentIrql();
  while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
}

// Stores its arguments and IRQL first, so they are known to the test even when a later step fails.
// The device is exclusive and has a 64-byte extension; the load test checks these values one by
// one.
NTSTATUS TestEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  g_entry.driver = driver;
  g_entry.registryPath = Text(registryPath);
  g_entry.irql = KeGetCurrentIrql();
  UNICODE_STRING name = Unicode(u"\\Device\\Test");
  NTSTATUS status = IoCreateDevice(driver, 64, &name, FILE_DEVICE_UNKNOWN, 0x100, TRUE, &g_entry.device);
  if (!NT_SUCCESS(status)) return status;
  // The scripted failure comes after the device is created. The entry then either cleans up as a
  // driver should, or returns the error with the device still on the driver's list.
  if (!NT_SUCCESS(g_entry.status)) {
    if (!g_entry.leaveDevice) IoDeleteDevice(g_entry.device);
    return g_entry.status;
  }
  driver->DriverUnload = TestUnload;
  return STATUS_SUCCESS;
}

// Sets neither dispatch nor unload routines, so a test sees the defaults or installs its own
// handlers once the driver is loaded.
NTSTATUS EmptyEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

class KernelIo : public KernelTest {
 protected:
  // The base class resets the kernel first, and only then is the script cleared, so nothing run by
  // that reset can leave marks in the new script.
  void SetUp() override {
    KernelTest::SetUp();
    g_entry = EntryScript{};
  }

  // Uses EXPECT because ASSERT macros need a function returning void. A failed load is therefore
  // reported, but the test goes on with whatever pointer came back.
  PDRIVER_OBJECT Load(const char* name = "\\Driver\\Plain") {
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(km::LoadDriver(name, EmptyEntry, "\\Registry\\Machine\\Plain", &driver), STATUS_SUCCESS);
    return driver;
  }

  PDEVICE_OBJECT Create(PDRIVER_OBJECT driver, const char16_t* name, ULONG extension = 0) {
    UNICODE_STRING text = Unicode(name);
    PDEVICE_OBJECT device = nullptr;
    // A null name must reach IoCreateDevice as a null pointer, which asks for an unnamed device.
    // The text variable is then an initialized but unused string.
    EXPECT_EQ(IoCreateDevice(driver, extension, name != nullptr ? &text : nullptr, FILE_DEVICE_UNKNOWN, 0,
                             FALSE, &device),
              STATUS_SUCCESS);
    return device;
  }
};
using KernelIoDeathTest = KernelIo;

TEST_F(KernelIo, LoadCallsTheEntryAndUnloadTheUnloadRoutine) {
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(km::LoadDriver("\\Driver\\Test", TestEntry, "\\Registry\\Machine\\Services\\Test", &driver),
            STATUS_SUCCESS);
  EXPECT_EQ(driver, g_entry.driver);
  EXPECT_EQ(g_entry.irql, PASSIVE_LEVEL);
  EXPECT_EQ(g_entry.registryPath, "\\Registry\\Machine\\Services\\Test");
  EXPECT_EQ(Text(&driver->DriverName), "\\Driver\\Test");
  EXPECT_EQ(driver->DriverInit, TestEntry);
  // TestEntry fills no slot, so each one must hold the same non-null default routine. Comparing
  // with the IRP_MJ_CREATE slot avoids having to know the address of that routine.
  for (PDRIVER_DISPATCH dispatch : driver->MajorFunction) {
    EXPECT_NE(dispatch, nullptr);
    EXPECT_EQ(dispatch, driver->MajorFunction[IRP_MJ_CREATE]);
  }

  PDEVICE_OBJECT device = g_entry.device;
  EXPECT_EQ(driver->DeviceObject, device);
  EXPECT_EQ(device->DriverObject, driver);
  EXPECT_EQ(device->StackSize, 1);
  EXPECT_EQ(device->DeviceType, ULONG{FILE_DEVICE_UNKNOWN});
  EXPECT_EQ(device->Characteristics, 0x100u);
  EXPECT_TRUE(device->Exclusive);
  ASSERT_NE(device->DeviceExtension, nullptr);
  const auto* extension = static_cast<const UCHAR*>(device->DeviceExtension);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(extension[i], 0) << "extension byte " << i;
  // The device was created as \Device\Test; the other spelling shows that lookups ignore case.
  EXPECT_TRUE(km::DeviceExists("\\DEVICE\\test"));

  km::UnloadDriver(driver);
  EXPECT_EQ(g_entry.unloads, 1);
  EXPECT_EQ(g_entry.unloadIrql, PASSIVE_LEVEL);
  EXPECT_EQ(km::DeviceCount(), 0u);
}

TEST_F(KernelIo, FailedEntryLeavesNoDriverBehind) {
  // The first pass has the entry delete its device and the second has it left behind. Reset at the
  // top of each pass keeps one outcome from leaking into the other.
  for (bool leaveDevice : {false, true}) {
    km::Reset();
    g_entry = EntryScript{};
    g_entry.status = STATUS_INSUFFICIENT_RESOURCES;
    g_entry.leaveDevice = leaveDevice;
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(km::LoadDriver("\\Driver\\Test", TestEntry, "", &driver), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(km::DeviceExists("\\Device\\Test"), leaveDevice);
    if (leaveDevice) {
      // The device left over still has a driver object to point at.
      EXPECT_EQ(g_entry.device->DriverObject->DriverInit, TestEntry);
    }
  }
}

TEST_F(KernelIo, InvalidRequestIsTheDefaultDispatch) {
  PDRIVER_OBJECT driver = Load();
  PDEVICE_OBJECT device = Create(driver, u"\\Device\\Plain");
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // A value other than zero, so that the later check for 0 proves completion wrote this field.
  iosb.Information = 99;
  PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                           device, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
  ASSERT_NE(irp, nullptr);
  // The default routine completes the request before this call returns. The status block, the
  // event and the release of the IRP can be checked at once, but the irp pointer must not be used
  // again.
  EXPECT_EQ(IoCallDriver(device, irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(iosb.Information, 0u);
  EXPECT_EQ(KeReadStateEvent(&done), 1);
  EXPECT_EQ(km::IrpsAlive(), 0u);
}

TEST_F(KernelIo, DevicesAndLinksShareOneNamespace) {
  PDRIVER_OBJECT driver = Load();
  PDEVICE_OBJECT first = Create(driver, u"\\Device\\First");
  // The unnamed device sits between two named ones, so deleting it later exercises unlinking from
  // the middle of the list.
  PDEVICE_OBJECT unnamed = Create(driver, nullptr);
  PDEVICE_OBJECT last = Create(driver, u"\\Device\\Last");
  // Newest first.
  EXPECT_EQ(driver->DeviceObject, last);
  EXPECT_EQ(last->NextDevice, unnamed);
  EXPECT_EQ(unnamed->NextDevice, first);
  EXPECT_EQ(first->NextDevice, nullptr);
  EXPECT_EQ(km::DeviceCount(), 3u);

  UNICODE_STRING taken = Unicode(u"\\DEVICE\\FIRST");
  PDEVICE_OBJECT none = nullptr;
  EXPECT_EQ(IoCreateDevice(driver, 0, &taken, FILE_DEVICE_UNKNOWN, 0, FALSE, &none),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(km::DeviceCount(), 3u);

  UNICODE_STRING link = Unicode(u"\\??\\First");
  UNICODE_STRING target = Unicode(u"\\Device\\First");
  UNICODE_STRING sameLink = Unicode(u"\\DosDevices\\FIRST");
  EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  EXPECT_TRUE(km::SymbolicLinkExists("\\DosDevices\\first"));
  EXPECT_EQ(IoCreateSymbolicLink(&sameLink, &target), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoCreateDevice(driver, 0, &sameLink, FILE_DEVICE_UNKNOWN, 0, FALSE, &none),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(km::SymbolicLinkCount(), 1u);
  // Removing the link through one spelling also removes it for the other, which is why the second
  // delete finds nothing.
  EXPECT_EQ(IoDeleteSymbolicLink(&sameLink), STATUS_SUCCESS);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);

  // The list goes from last, unnamed, first to last, first, and then to last alone. This covers
  // removal from the middle and from the tail.
  IoDeleteDevice(unnamed);
  EXPECT_EQ(last->NextDevice, first);
  IoDeleteDevice(first);
  EXPECT_EQ(last->NextDevice, nullptr);
  EXPECT_FALSE(km::DeviceExists("\\Device\\First"));
  EXPECT_EQ(km::DeviceCount(), 1u);
  // The name is free again.
  EXPECT_NE(Create(driver, u"\\Device\\First"), nullptr);
}

TEST_F(KernelIo, DeviceObjectPointerHoldsTheDeviceUntilDereferenced) {
  PDRIVER_OBJECT driver = Load();
  // The 16-byte extension gives the test a last byte, at index 15, to read after the device has
  // been deleted.
  PDEVICE_OBJECT device = Create(driver, u"\\Device\\Held", 16);
  UNICODE_STRING link = Unicode(u"\\DosDevices\\Held");
  UNICODE_STRING target = Unicode(u"\\Device\\Held");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);

  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT found = nullptr;
  UNICODE_STRING viaLink = Unicode(u"\\??\\held");
  ASSERT_EQ(IoGetDeviceObjectPointer(&viaLink, FILE_READ_ATTRIBUTES, &file, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, device);
  EXPECT_EQ(file->DeviceObject, device);
  EXPECT_EQ(km::FileObjectsAlive(), 1u);
  EXPECT_EQ(km::IrpsAlive(), 0u);  // no request goes to the device

  UNICODE_STRING missing = Unicode(u"\\Device\\Missing");
  PFILE_OBJECT noFile = nullptr;
  EXPECT_EQ(IoGetDeviceObjectPointer(&missing, FILE_READ_ATTRIBUTES, &noFile, &found),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(noFile, nullptr);

  // The file object now has two references: one from IoGetDeviceObjectPointer and this one. The
  // first dereference below leaves one, and the second brings it to zero and ends the file object.
  ObReferenceObject(file);
  // Deletion takes the name away at once, while the open file object keeps the memory of the
  // device alive.
  IoDeleteDevice(device);
  // The link dangles now: it no longer leads anywhere.
  EXPECT_EQ(IoGetDeviceObjectPointer(&viaLink, FILE_READ_ATTRIBUTES, &noFile, &found),
            STATUS_OBJECT_NAME_NOT_FOUND);
  ObDereferenceObject(file);
  EXPECT_EQ(km::FileObjectsAlive(), 1u);
  // Deleted but still referenced: its memory must still be there.
  EXPECT_EQ(static_cast<const UCHAR*>(device->DeviceExtension)[15], 0);
  // With the last reference gone nothing holds the deleted device any more, so neither file nor
  // device may be read after this.
  ObDereferenceObject(file);
  EXPECT_EQ(km::FileObjectsAlive(), 0u);
}

// A two-driver stack: Upper forwards to Lower with a completion routine of
// its own, Lower completes. The originator's routine sits above both.
struct StackScript {
  PDEVICE_OBJECT upper = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  NTSTATUS lowerStatus = STATUS_SUCCESS;
  // What OriginRoutine returns. STATUS_MORE_PROCESSING_REQUIRED stops completion there and leaves
  // the request with the test.
  NTSTATUS originAnswer = STATUS_SUCCESS;
  struct Call {
    const char* who;
    PDEVICE_OBJECT device;
    PVOID context;
    CCHAR location;
  };
  // Filled in the order the completion routines run, so the index of an entry is its place in the
  // sequence.
  std::vector<Call> calls;
  // Stack locations are numbered from 1, so zero means the dispatch routine has not run.
  CCHAR lowerSawLocation = 0;
  CCHAR upperSawLocation = 0;
  ULONG lowerSawCode = 0;
};
StackScript g_stack;
// Only the addresses of these two matter: they differ, so a test can tell which context a routine
// was handed.
int g_upperContext;
int g_originContext;

// Everything needed from the IRP is read before IoCompleteRequest, because completion may free it.
// For the same reason the return value comes from the script and not from irp->IoStatus.
NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  g_stack.lowerSawLocation = irp->CurrentLocation;
  g_stack.lowerSawCode = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  irp->IoStatus.Status = g_stack.lowerStatus;
  irp->IoStatus.Information = 5;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return g_stack.lowerStatus;
}

// Returning STATUS_SUCCESS lets completion carry on to the routine above.
NTSTATUS UpperRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  g_stack.calls.push_back({"upper", device, context, irp->CurrentLocation});
  return STATUS_SUCCESS;
}

NTSTATUS OriginRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  g_stack.calls.push_back({"origin", device, context, irp->CurrentLocation});
  return g_stack.originAnswer;
}

// Copying the whole current location gives the lower driver the same major function and
// parameters. The copy also carries over the completion fields set by the originator, so
// IoSetCompletionRoutine has to come after it and overwrite them; otherwise OriginRoutine would be
// registered twice.
NTSTATUS UpperDispatch(PDEVICE_OBJECT, PIRP irp) {
  g_stack.upperSawLocation = irp->CurrentLocation;
  *IoGetNextIrpStackLocation(irp) = *IoGetCurrentIrpStackLocation(irp);
  // Registered for success, error and cancel alike, so each request passing through adds one
  // "upper" record. RoutineRunsOnlyForTheOutcomesItAskedFor counts on that.
  IoSetCompletionRoutine(irp, UpperRoutine, &g_upperContext, TRUE, TRUE, TRUE);
  return IoCallDriver(g_stack.lower, irp);
}

class KernelIrp : public KernelIo {
 protected:
  // METHOD_NEITHER passes the caller's buffers as plain pointers, so a test can compare them
  // directly with input_ and output_.
  static constexpr ULONG kCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS);

  void SetUp() override {
    KernelIo::SetUp();
    g_stack = StackScript{};
    PDRIVER_OBJECT lowerDriver = Load("\\Driver\\Lower");
    PDRIVER_OBJECT upperDriver = Load("\\Driver\\Upper");
    // The handlers go into the internal device control slot because Build asks for an internal
    // request. Under any other major function the default routine would answer.
    lowerDriver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerDispatch;
    upperDriver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = UpperDispatch;
    g_stack.lower = Create(lowerDriver, u"\\Device\\Lower");
    g_stack.upper = Create(upperDriver, u"\\Device\\Upper");
    // The two devices are not attached to each other, so the depth is set by hand. Build sizes the
    // IRP from this device; with a depth of 1 there would be no location left for the lower
    // driver.
    g_stack.upper->StackSize = 2;
    KeInitializeEvent(&done_, NotificationEvent, FALSE);
    // Marks the block as not yet written, which lets a test see that completion has been held
    // back.
    iosb_.Status = STATUS_PENDING;
  }

  PIRP Build() {
    PIRP irp = IoBuildDeviceIoControlRequest(kCode, g_stack.upper, input_, sizeof(input_), output_,
                                             sizeof(output_), TRUE, &done_, &iosb_);
    EXPECT_NE(irp, nullptr);
    return irp;
  }

  // The event, status block and buffers are fixture members because the IRP keeps their addresses.
  // They must outlive the request, which completion finishes by writing through those pointers.
  KEVENT done_;
  IO_STATUS_BLOCK iosb_{};
  UCHAR input_[4] = {1, 2, 3, 4};
  UCHAR output_[8] = {};
};
using KernelIrpDeathTest = KernelIrp;

TEST_F(KernelIrp, BuiltRequestFillsTheLastStackLocation) {
  PIRP irp = Build();
  ASSERT_NE(irp, nullptr);
  EXPECT_EQ(irp->StackCount, 2);
  // One past the last location, since no driver owns the request yet. Locations count from 1 and
  // the array from 0, so the next one, number 2, is StackLocations[1].
  EXPECT_EQ(irp->CurrentLocation, 3);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  EXPECT_EQ(next, &irp->StackLocations[1]);
  EXPECT_EQ(next->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
  EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, kCode);
  EXPECT_EQ(next->Parameters.DeviceIoControl.InputBufferLength, sizeof(input_));
  EXPECT_EQ(next->Parameters.DeviceIoControl.OutputBufferLength, sizeof(output_));
  EXPECT_EQ(next->Parameters.DeviceIoControl.Type3InputBuffer, input_);
  EXPECT_EQ(irp->UserBuffer, output_);
  EXPECT_EQ(irp->RequestorMode, KernelMode);
  EXPECT_EQ(irp->UserEvent, &done_);
  EXPECT_EQ(irp->UserIosb, &iosb_);
  // Never sent: completing it only finishes it.
  irp->IoStatus.Status = STATUS_CANCELLED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(iosb_.Status, STATUS_CANCELLED);
  EXPECT_EQ(km::IrpsAlive(), 0u);
}

// The location counts down from 3 to 2 in the upper driver and 1 in the lower. Completion then
// climbs back, calling UpperRoutine at 2 and OriginRoutine after it.
TEST_F(KernelIrp, CompletionRunsUpTheStackWithTheDeviceAbove) {
  PIRP irp = Build();
  IoSetCompletionRoutine(irp, OriginRoutine, &g_originContext, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(g_stack.upper, irp), STATUS_SUCCESS);
  EXPECT_EQ(g_stack.upperSawLocation, 2);
  EXPECT_EQ(g_stack.lowerSawLocation, 1);
  EXPECT_EQ(g_stack.lowerSawCode, kCode);

  ASSERT_EQ(g_stack.calls.size(), 2u);
  EXPECT_STREQ(g_stack.calls[0].who, "upper");
  EXPECT_EQ(g_stack.calls[0].device, g_stack.upper);
  EXPECT_EQ(g_stack.calls[0].context, &g_upperContext);
  EXPECT_EQ(g_stack.calls[0].location, 2);
  EXPECT_STREQ(g_stack.calls[1].who, "origin");
  // The originator is not a driver with a location of its own, so its routine gets a null device.
  EXPECT_EQ(g_stack.calls[1].device, nullptr);
  EXPECT_EQ(g_stack.calls[1].context, &g_originContext);

  EXPECT_EQ(iosb_.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb_.Information, 5u);
  EXPECT_EQ(KeReadStateEvent(&done_), 1);
  EXPECT_EQ(km::IrpsAlive(), 0u);
}

TEST_F(KernelIrp, MoreProcessingRequiredHandsTheRequestToTheRoutine) {
  g_stack.originAnswer = STATUS_MORE_PROCESSING_REQUIRED;
  PIRP irp = Build();
  IoSetCompletionRoutine(irp, OriginRoutine, &g_originContext, TRUE, TRUE, TRUE);
  IoCallDriver(g_stack.upper, irp);
  EXPECT_EQ(g_stack.calls.size(), 2u);
  // OriginRoutine kept the request, so the IRP is still alive and may be used here, unlike after
  // an ordinary completion.
  EXPECT_EQ(km::IrpsAlive(), 1u);
  EXPECT_EQ(KeReadStateEvent(&done_), 0);
  EXPECT_EQ(iosb_.Status, STATUS_PENDING);  // not written yet

  // The owner finishes it; the routines below do not run again.
  irp->IoStatus.Information = 7;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_EQ(g_stack.calls.size(), 2u);
  EXPECT_EQ(iosb_.Information, 7u);
  EXPECT_EQ(KeReadStateEvent(&done_), 1);
  EXPECT_EQ(km::IrpsAlive(), 0u);
}

TEST_F(KernelIrp, RoutineRunsOnlyForTheOutcomesItAskedFor) {
  // The three on... flags are the ones given to IoSetCompletionRoutine, and called says whether
  // OriginRoutine must run. An error routine, for instance, is skipped for STATUS_SUCCESS.
  struct Case {
    NTSTATUS status;
    bool cancel;
    bool onSuccess, onError, onCancel;
    bool called;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, false, true, false, false, true},
      {STATUS_SUCCESS, false, false, true, true, false},
      {STATUS_BUFFER_OVERFLOW, false, true, false, false, false},  // a warning is no success
      {STATUS_UNSUCCESSFUL, false, false, true, false, true},
      {STATUS_UNSUCCESSFUL, false, true, false, false, false},
      {STATUS_CANCELLED, true, false, false, true, true},
      {STATUS_CANCELLED, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    g_stack.calls.clear();
    g_stack.lowerStatus = c.status;
    PIRP irp = Build();
    // The flag is set by hand before sending, as no one cancels the request here; the cancel
    // choice depends on this flag.
    irp->Cancel = c.cancel;
    IoSetCompletionRoutine(irp, OriginRoutine, &g_originContext, c.onSuccess, c.onError, c.onCancel);
    IoCallDriver(g_stack.upper, irp);
    // UpperRoutine adds one record in each case, so a size of 2 means OriginRoutine ran and 1
    // means it was skipped.
    const bool called = g_stack.calls.size() == 2;
    EXPECT_EQ(called, c.called) << std::hex << "status 0x" << static_cast<ULONG>(c.status) << " cancel "
                                << c.cancel;
    // Skipping a routine must not stop completion: the status still reaches the originator.
    EXPECT_EQ(iosb_.Status, c.status);
  }
  EXPECT_EQ(km::IrpsAlive(), 0u);
}

// Each EXPECT_DEATH body runs in a child process, so the dispatch routine replaced in the second
// one does not affect the third.
TEST_F(KernelIrpDeathTest, RequestMisuseIsABugCheck) {
  EXPECT_DEATH(
      {
        PIRP irp = Build();
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      },
      "BUGCHECK: IoCompleteRequest of a request that does not exist");
  // The replaced handler sends the request to its own device again. The first IoCallDriver uses up
  // the only location, so the second one has to stop.
  EXPECT_DEATH(
      {
        // One location: nothing left for a second driver.
        PIRP irp = IoBuildDeviceIoControlRequest(kCode, g_stack.lower, nullptr, 0, nullptr, 0, TRUE, nullptr,
                                                 nullptr);
        g_stack.lower->DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] =
            [](PDEVICE_OBJECT, PIRP forwarded) { return IoCallDriver(g_stack.lower, forwarded); };
        IoCallDriver(g_stack.lower, irp);
      },
      "BUGCHECK: IoCallDriver: no stack location left");
  EXPECT_DEATH(
      {
        PIRP irp = Build();
        irp->IoStatus.Status = STATUS_PENDING;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      },
      "BUGCHECK: IoCompleteRequest with STATUS_PENDING");
}

TEST_F(KernelIoDeathTest, DeletingADeviceTwiceIsABugCheck) {
  PDEVICE_OBJECT device = Create(Load(), u"\\Device\\Twice");
  // This first deletion is valid and must succeed; only the second one, inside EXPECT_DEATH, is
  // meant to end the process.
  IoDeleteDevice(device);
  EXPECT_DEATH(IoDeleteDevice(device), "BUGCHECK: IoDeleteDevice");
}

}  // namespace
