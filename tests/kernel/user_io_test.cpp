// The user-mode opener: open, device control with each transfer method, and
// close, as a program's calls reach a driver.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "kernel_test.h"

namespace {

constexpr ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kInDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_IN_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kOutDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
constexpr ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);

// What the driver saw of the last request, and how it is to answer.
struct Script {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS createStatus = STATUS_SUCCESS;
  bool pendCreate = false;
  KEVENT createArrived;
  PIRP pending = nullptr;
  bool completeIoctl = true;
  NTSTATUS ioctlStatus = STATUS_SUCCESS;
  ULONG_PTR information = 0;  // buffered: what to report; 0 = the output length

  int creates = 0;
  int closes = 0;
  KPROCESSOR_MODE mode = -1;
  PFILE_OBJECT file = nullptr;
  KIRQL irql = HIGH_LEVEL;
  std::vector<UCHAR> input;
  ULONG outputLength = 0;
  bool sawMdl = false;
  CSHORT mdlFlags = 0;
  ULONG mdlBytes = 0;
  PVOID userBuffer = nullptr;
};
Script g;

// One device-control request held inside the dispatch routine: Held is set
// once it is there, and it returns once Release is.
struct Hold {
  std::atomic<bool> armed{false};
  std::promise<void> held;
  std::promise<void> release;
  std::atomic<int> unloads{0};
};
Hold* hold = nullptr;

void Saw(PIRP irp) {
  g.mode = irp->RequestorMode;
  g.file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  g.irql = KeGetCurrentIrql();
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp) {
  ++g.creates;
  Saw(irp);
  if (g.pendCreate) {
    g.pending = irp;
    KeSetEvent(&g.createArrived, IO_NO_INCREMENT, FALSE);
    return STATUS_PENDING;
  }
  return Complete(irp, g.createStatus, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  ++g.closes;
  Saw(irp);
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp) {
  if (hold != nullptr && hold->armed.exchange(false)) {
    hold->held.set_value();
    hold->release.get_future().wait();
  }
  Saw(irp);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  const ULONG inLength = location->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outLength = location->Parameters.DeviceIoControl.OutputBufferLength;
  g.outputLength = outLength;
  if (!g.completeIoctl) return STATUS_SUCCESS;  // the fault under test
  const ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
  if (code == kNeither) {
    const auto* in = static_cast<const UCHAR*>(location->Parameters.DeviceIoControl.Type3InputBuffer);
    g.input.assign(in, in + inLength);
    g.userBuffer = irp->UserBuffer;
    auto* out = static_cast<UCHAR*>(irp->UserBuffer);
    for (ULONG i = 0; i < outLength; ++i) out[i] = static_cast<UCHAR>(0x30 + i);
    return Complete(irp, STATUS_SUCCESS, outLength);
  }
  const auto* system = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  g.input.assign(system, system + inLength);
  if (code == kBuffered) {
    auto* out = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    for (ULONG i = 0; i < outLength; ++i) out[i] = static_cast<UCHAR>(0x10 + i);
    return Complete(irp, g.ioctlStatus, g.information != 0 ? g.information : outLength);
  }
  // Direct I/O: the output is reached through the MDL only.
  PMDL mdl = irp->MdlAddress;
  g.sawMdl = mdl != nullptr;
  if (mdl == nullptr) return Complete(irp, STATUS_SUCCESS, 0);
  g.mdlFlags = mdl->MdlFlags;
  g.mdlBytes = mdl->ByteCount;
  auto* out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  if (out == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  for (ULONG i = 0; i < mdl->ByteCount; ++i) out[i] = static_cast<UCHAR>(0x20 + i);
  return Complete(irp, STATUS_SUCCESS, mdl->ByteCount);
}

NTSTATUS UserEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name = Unicode(u"\\Device\\User");
  UNICODE_STRING link = Unicode(u"\\DosDevices\\User");
  NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g.device);
  if (!NT_SUCCESS(status)) return status;
  status = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(g.device);
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  return STATUS_SUCCESS;
}

class KernelUserIo : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g = Script{};
    KeInitializeEvent(&g.createArrived, NotificationEvent, FALSE);
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(km::LoadDriver("\\Driver\\User", UserEntry, "", &driver), STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(km::IrpsAlive(), 0u) << "a request leaked";
    KernelTest::TearDown();
  }

  km::UserHandle Open() {
    km::UserHandle handle;
    EXPECT_EQ(km::UserOpen("\\\\.\\User", &handle), STATUS_SUCCESS);
    return handle;
  }
};
using KernelUserIoDeathTest = KernelUserIo;

TEST_F(KernelUserIo, OpensByEveryFormOfTheName) {
  for (const char* name : {"\\\\.\\User", "\\??\\user", "\\DosDevices\\USER", "\\Device\\User"}) {
    km::UserHandle handle;
    ASSERT_EQ(km::UserOpen(name, &handle), STATUS_SUCCESS) << name;
    ASSERT_NE(handle.file, nullptr);
    EXPECT_EQ(handle.file->DeviceObject, g.device);
    EXPECT_EQ(g.mode, UserMode);
    EXPECT_EQ(g.file, handle.file);
    EXPECT_EQ(g.irql, PASSIVE_LEVEL);
    EXPECT_EQ(km::FileObjectsAlive(), 1u);

    g.file = nullptr;
    EXPECT_EQ(km::UserClose(&handle), STATUS_SUCCESS);
    EXPECT_EQ(handle.file, nullptr);
    EXPECT_NE(g.file, nullptr);  // the close request carried the file object
    EXPECT_EQ(km::FileObjectsAlive(), 0u);
  }
  EXPECT_EQ(g.creates, 4);
  EXPECT_EQ(g.closes, 4);
}

TEST_F(KernelUserIo, FailedOpenLeavesNothingOpen) {
  km::UserHandle handle;
  EXPECT_EQ(km::UserOpen("\\\\.\\Nobody", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(g.creates, 0);
  g.createStatus = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(km::UserOpen("\\\\.\\User", &handle), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(handle.file, nullptr);
  EXPECT_EQ(km::FileObjectsAlive(), 0u);
}

// A device created with a security string admits only the principals of
// its allow entries; a plain device admits every caller.
TEST_F(KernelUserIo, DeviceSecurityDecidesWhoMayOpen) {
  PDRIVER_OBJECT driver = g.device->DriverObject;
  struct Case {
    const char16_t* sddl;
    bool system, administrator, user;
  } cases[] = {
      {u"D:P(A;;GA;;;SY)(A;;GA;;;BA)", true, true, false},
      {u"D:P(A;;GA;;;SY)", true, false, false},
      {u"D:P(A;;GA;;;WD)", true, true, true},
  };
  for (const Case& c : cases) {
    UNICODE_STRING name = Unicode(u"\\Device\\Secured");
    UNICODE_STRING sddl = Unicode(c.sddl);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl, nullptr, &device),
              STATUS_SUCCESS);
    const std::pair<km::Caller, bool> callers[] = {
        {km::Caller::System, c.system}, {km::Caller::Administrator, c.administrator}, {km::Caller::User, c.user}};
    for (const auto& [caller, admitted] : callers) {
      km::UserHandle handle;
      const NTSTATUS status = km::UserOpen("\\Device\\Secured", &handle, caller);
      EXPECT_EQ(status, admitted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED) << static_cast<int>(caller);
      if (admitted) km::UserClose(&handle);
    }
    EXPECT_EQ(km::FileObjectsAlive(), 0u);
    IoDeleteDevice(device);
  }
  km::UserHandle handle;
  EXPECT_EQ(km::UserOpen("\\\\.\\User", &handle, km::Caller::User), STATUS_SUCCESS);
  km::UserClose(&handle);
  UNICODE_STRING name = Unicode(u"\\Device\\Secured");
  UNICODE_STRING nothing = Unicode(u"D:P");
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &nothing, nullptr, &device),
            STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(km::DeviceExists("\\Device\\Secured"));
}

TEST_F(KernelUserIo, PendingOpenWaitsForTheCompletion) {
  g.pendCreate = true;
  km::UserHandle handle;
  NTSTATUS status = STATUS_PENDING;
  std::thread opener([&] { status = km::UserOpen("\\\\.\\User", &handle); });
  KeWaitForSingleObject(&g.createArrived, Executive, KernelMode, FALSE, nullptr);
  Complete(g.pending, STATUS_SUCCESS, 0);
  opener.join();
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_NE(handle.file, nullptr);
  km::UserClose(&handle);
}

TEST_F(KernelUserIo, BufferedOutputIsCopiedBackUpToTheOutputLength) {
  struct Case {
    NTSTATUS status;
    ULONG_PTR information;
    size_t copied;
  };
  const Case cases[] = {
      {STATUS_SUCCESS, 0, 6},    // everything
      {STATUS_SUCCESS, 4, 4},    // what the driver reports
      {STATUS_SUCCESS, 100, 6},  // never past the buffer
      {STATUS_UNSUCCESSFUL, 6, 0},
  };
  km::UserHandle handle = Open();
  for (const Case& c : cases) {
    g.ioctlStatus = c.status;
    g.information = c.information;
    std::vector<uint8_t> out(6, 0xEE);
    const km::IoctlResult result = km::UserDeviceIoControl(handle, kBuffered, {1, 2, 3}, &out);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, c.information != 0 ? c.information : 6u);
    EXPECT_EQ(g.input, (std::vector<UCHAR>{1, 2, 3}));
    EXPECT_EQ(g.mode, UserMode);
    EXPECT_EQ(g.file, handle.file);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], i < c.copied ? 0x10 + i : 0xEE) << "information " << c.information << " byte " << i;
    }
  }
  km::UserClose(&handle);
}

TEST_F(KernelUserIo, DirectOutputIsReachedThroughAMappedMdl) {
  km::UserHandle handle = Open();
  for (ULONG code : {kInDirect, kOutDirect}) {
    std::vector<uint8_t> out(16, 0);
    const km::IoctlResult result = km::UserDeviceIoControl(handle, code, {9, 8}, &out);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 16u);
    EXPECT_EQ(g.input, (std::vector<UCHAR>{9, 8}));
    EXPECT_TRUE(g.sawMdl);
    EXPECT_TRUE(g.mdlFlags & MDL_PAGES_LOCKED);
    EXPECT_EQ(g.mdlBytes, 16u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 0x20 + i) << "byte " << i;
  }
  km::UserClose(&handle);
}

TEST_F(KernelUserIo, NoOutputBufferMeansNoMdl) {
  km::UserHandle handle = Open();
  std::vector<uint8_t> out;
  const km::IoctlResult result = km::UserDeviceIoControl(handle, kOutDirect, {}, &out);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_FALSE(g.sawMdl);
  EXPECT_EQ(g.outputLength, 0u);
  EXPECT_TRUE(g.input.empty());
  km::UserClose(&handle);
}

TEST_F(KernelUserIo, FailedMappingReachesTheDriver) {
  km::UserHandle handle = Open();
  km::FailMdlMappings(1);
  std::vector<uint8_t> out(4, 0xEE);
  EXPECT_EQ(km::UserDeviceIoControl(handle, kOutDirect, {}, &out).status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
  EXPECT_EQ(km::UserDeviceIoControl(handle, kOutDirect, {}, &out).status, STATUS_SUCCESS);
  EXPECT_EQ(out[0], 0x20);
  km::UserClose(&handle);
}

TEST_F(KernelUserIo, NeitherPassesTheCallersBuffers) {
  km::UserHandle handle = Open();
  std::vector<uint8_t> out(3, 0);
  const km::IoctlResult result = km::UserDeviceIoControl(handle, kNeither, {7, 7}, &out);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(g.input, (std::vector<UCHAR>{7, 7}));
  EXPECT_EQ(g.userBuffer, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0x30, 0x31, 0x32}));
  km::UserClose(&handle);
}

TEST_F(KernelUserIo, EmptyClosedAndOrphanedHandles) {
  km::UserHandle empty;
  std::vector<uint8_t> out;
  EXPECT_EQ(km::UserDeviceIoControl(empty, kBuffered, {}, &out).status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(km::UserClose(&empty), STATUS_INVALID_HANDLE);

  km::UserHandle handle = Open();
  IoDeleteDevice(g.device);
  EXPECT_EQ(km::UserDeviceIoControl(handle, kBuffered, {}, &out).status, STATUS_NO_SUCH_DEVICE);
  // A deleted device gets no close request, and the handle still goes.
  EXPECT_EQ(km::UserClose(&handle), STATUS_SUCCESS);
  EXPECT_EQ(g.closes, 0);
  EXPECT_EQ(km::FileObjectsAlive(), 0u);
  EXPECT_EQ(km::UserClose(&handle), STATUS_INVALID_HANDLE);
}

// The unload frees what the dispatch routines use: it begins only once the
// one running has returned, and from its start no request enters the
// driver (opens and requests are refused, a close just lets go).
TEST_F(KernelUserIo, UnloadWaitsForTheDispatchRunningAndLetsNoneIn) {
  Hold h;
  hold = &h;
  km::UserHandle inside = Open();
  km::UserHandle outside = Open();
  PDRIVER_OBJECT driver = g.device->DriverObject;
  driver->DriverUnload = [](PDRIVER_OBJECT) {
    hold->unloads++;
    UNICODE_STRING link = Unicode(u"\\DosDevices\\User");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g.device);
  };
  h.armed = true;
  std::future<void> held = h.held.get_future();
  std::vector<uint8_t> out(4);
  NTSTATUS insideStatus = STATUS_PENDING;
  std::thread requester([&] { insideStatus = km::UserDeviceIoControl(inside, kBuffered, {}, &out).status; });
  held.wait();
  std::thread unloader([&] { km::UnloadDriver(driver); });

  // Served until the unload has begun, then refused: bounded by rounds, and
  // each round ends at once.
  NTSTATUS outsideStatus = STATUS_SUCCESS;
  for (int i = 0; i < 1'000'000 && outsideStatus == STATUS_SUCCESS; i++) {
    std::vector<uint8_t> o(4);
    outsideStatus = km::UserDeviceIoControl(outside, kBuffered, {}, &o).status;
    std::this_thread::yield();
  }
  EXPECT_EQ(outsideStatus, STATUS_NO_SUCH_DEVICE);
  km::UserHandle late;
  EXPECT_EQ(km::UserOpen("\\\\.\\User", &late), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(km::UserClose(&outside), STATUS_SUCCESS);
  EXPECT_EQ(h.unloads.load(), 0) << "the unload ran beside a dispatch routine";

  h.release.set_value();
  requester.join();
  unloader.join();
  EXPECT_EQ(insideStatus, STATUS_SUCCESS);
  EXPECT_EQ(h.unloads.load(), 1);
  EXPECT_EQ(km::UserClose(&inside), STATUS_SUCCESS);
  EXPECT_EQ(g.closes, 0);
  EXPECT_EQ(km::FileObjectsAlive(), 0u);
  hold = nullptr;
}

TEST_F(KernelUserIoDeathTest, ReturningWithoutCompletingIsABugCheck) {
  km::UserHandle handle = Open();
  g.completeIoctl = false;
  std::vector<uint8_t> out(4);
  EXPECT_DEATH(km::UserDeviceIoControl(handle, kBuffered, {}, &out), "without completing the request");
  g.completeIoctl = true;
  km::UserClose(&handle);
}

}  // namespace
