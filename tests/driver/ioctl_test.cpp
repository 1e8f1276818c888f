// The control device's dispatcher: code and method checks in their order,
// the output mapping, the request table, the flag requests and the handle
// count, as the agent reaches them through its handle.
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "ioctl/ioctl.h"
#include "base/debug.h"

namespace vyraim_test {
namespace {

constexpr size_t kOutput = 16;

std::vector<uint8_t> Le(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

bool IsMappingFailure(const std::string& line) {
  static const std::regex shape("MmGetSystemAddr failed for IRP [0-9A-F]{16}, MDL [0-9A-F]{16}\n");
  return line.starts_with("MmGetSystemAddr failed for IRP ") && std::regex_match(line, shape) &&
         line.find("MDL 0000000000000000") == std::string::npos;
}

struct Answer {
  NTSTATUS status;
  ULONG_PTR information;
  std::vector<std::string> lines;  // everything printed while it was served
};

class IoctlTest : public PluginTest {
 protected:
  void TearDown() override {
    if (handle_.file != nullptr) km::UserClose(&handle_);
    PluginTest::TearDown();
  }

  // Loads with DbgFlags and opens the handle that the requests go through.
  void Open(uint32_t flags) {
    km::RegistrySetDword(kParameters, "MebrinDebugFlag", flags);
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    ASSERT_EQ(km::UserOpen("\\\\.\\Vyraim", &handle_), STATUS_SUCCESS);
    km::DebugClear();
  }

  Answer Send(ULONG code, const std::vector<uint8_t>& in, size_t outSize = kOutput) {
    km::DebugClear();
    std::vector<uint8_t> out(outSize);
    km::IoctlResult result = km::UserDeviceIoControl(handle_, code, in, &out);
    return {result.status, result.information, km::DebugRecords()};
  }

  km::UserHandle handle_;
};

using IoctlCodeTest = IoctlTest;
using IoctlFlagTest = IoctlTest;
using IoctlHandleTest = IoctlTest;

using Lines = std::vector<std::string>;

// With DbgFlags 0 nothing gated prints, so each request's lines are exactly
// the ones printed whatever the flags. Rejected rows carry an input that
// would change a flag if the request were served after all.
TEST_F(IoctlCodeTest, EachCodeIsCheckedInOrderAndServedByItsTableEntry) {
  Open(0);
  constexpr uint32_t kStray = 0x77;
  struct Case {
    ULONG code;
    uint32_t input;
    NTSTATUS status;
    Lines lines;
    ULONG_PTR information = kOutput;  // the length variable; OUT_DIRECT handlers set it
  };
  const Case cases[] = {
      // The method is looked at first, then the device type and function.
      {0xDADA2000, kStray, STATUS_INVALID_PARAMETER, {"Invalid ioMethod - 0\n"}},
      {0xDADA2003, kStray, STATUS_INVALID_PARAMETER, {"Invalid ioMethod - 3\n"}},
      {0xDADB2000, kStray, STATUS_INVALID_PARAMETER, {"Invalid ioMethod - 0\n"}},
      {0xDADB2002, kStray, STATUS_INVALID_PARAMETER, {"Unknown IRP_MJ_DEVICE_CONTROL code - dadb2002\n"}},
      {0xDADA1FFE, kStray, STATUS_INVALID_PARAMETER, {"Unknown IRP_MJ_DEVICE_CONTROL code - dada1ffe\n"}},
      {0xDADA2042, kStray, STATUS_INVALID_PARAMETER, {"Unknown IRP_MJ_DEVICE_CONTROL code - dada2042\n"}},
      // Functions the table does not serve, with either method; the whole
      // code is printed, access bits included.
      {0xDADA2019, kStray, STATUS_INVALID_PARAMETER, {"Unknown IRP_MJ_DEVICE_CONTROL code - dada2019\n"}},
      {0xDADA201A, kStray, STATUS_INVALID_PARAMETER, {"Unknown IRP_MJ_DEVICE_CONTROL code - dada201a\n"}},
      {0xDADA202D, kStray, STATUS_INVALID_PARAMETER, {"Unknown IRP_MJ_DEVICE_CONTROL code - dada202d\n"}},
      {0xDADAA019, kStray, STATUS_INVALID_PARAMETER, {"Unknown IRP_MJ_DEVICE_CONTROL code - dadaa019\n"}},
      // Known functions with the other method.
      {0xDADA2001, kStray, STATUS_INVALID_PARAMETER, {"Invalid ioMethod - 1\n"}},
      {0xDADA2012, kStray, STATUS_INVALID_PARAMETER, {"Invalid ioMethod - 2\n"}},
      {0xDADA2016, kStray, STATUS_INVALID_PARAMETER, {"Invalid ioMethod - 2\n"}},
      {0xDADA2022, kStray, STATUS_INVALID_PARAMETER, {"Invalid ioMethod - 2\n"}},
      {0xDADA2026, kStray, STATUS_INVALID_PARAMETER, {"Invalid ioMethod - 2\n"}},
      {0xDADA2035, kStray, STATUS_INVALID_PARAMETER, {"Invalid ioMethod - 1\n"}},
      // Every served code reaches its handler; access bits change nothing.
      {0xDADA2002, kStray, STATUS_UNSUCCESSFUL, {}, 12},  // no adapter bound
      {0xDADAE002, kStray, STATUS_UNSUCCESSFUL, {}, 12},
      {0xDADA2006, kStray, STATUS_BUFFER_TOO_SMALL, {}},
      {0xDADA2005, kStray, STATUS_BUFFER_TOO_SMALL, {}},
      {0xDADA200A, kStray, STATUS_SUCCESS, {}, 4},
      {0xDADA200E, kStray, STATUS_INVALID_PARAMETER, {}},  // 4 bytes: shorter than a query
      {0xDADA2011, kStray, STATUS_BUFFER_TOO_SMALL, {}},
      {0xDADA2015, kStray, STATUS_SUCCESS, {"Old ARP filter flag = 1\n", "New ARP filter flag = 1\n"}},
      {0xDADA201D, kStray, STATUS_SUCCESS, {}},
      {0xDADA2021, 0, STATUS_SUCCESS, {"Old flag = 0\n", "New flag = 0\n"}},
      {0xDADA6021, 0, STATUS_SUCCESS, {"Old flag = 0\n", "New flag = 0\n"}},
      {0xDADA2025, 1, STATUS_SUCCESS, {"Old ARP filter flag = 1\n", "New ARP filter flag = 1\n"}},
      {0xDADA2029, kStray, STATUS_BUFFER_TOO_SMALL, {}},
      {0xDADA2031, kStray, STATUS_BUFFER_TOO_SMALL, {}},
      {0xDADA2036, kStray, STATUS_INVALID_PARAMETER, {}},
      {0xDADA2039, kStray, STATUS_SUCCESS, {}},
      {0xDADA203D, kStray, STATUS_SUCCESS, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
    Answer answer = Send(c.code, Le(c.input));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.information, c.information);
    EXPECT_EQ(answer.lines, c.lines);
    EXPECT_EQ(DebugFlags(), 0u);
    EXPECT_EQ(ArpFilterFlag(), 1u);
  }
}

// A mapping that is set to fail shows whether a request tried to map: if it
// did not, the next OUT_DIRECT request meets the failure instead.
TEST_F(IoctlCodeTest, OnlyOutDirectRequestsWithAValidCodeMapTheirOutput) {
  Open(0);
  struct Case {
    ULONG code;
    bool maps;
  };
  const Case cases[] = {
      {0xDADA2002, true},   // served
      {0xDADA2012, true},   // mapped, then the method is found wrong
      {0xDADA201A, true},   // mapped, then the function is found unknown
      {0xDADB2002, false},  // wrong device type
      {0xDADA2042, false},  // function beyond 0x80F
      {0xDADA2000, false},  // METHOD_BUFFERED
      {0xDADA2021, false},  // METHOD_IN_DIRECT maps nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
    km::FailMdlMappings(1);
    Answer answer = Send(c.code, Le(0));
    Answer next = Send(0xDADA2002, {});
    if (c.maps) {
      EXPECT_EQ(answer.status, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(answer.information, kOutput);
      ASSERT_EQ(answer.lines.size(), 1u);
      EXPECT_TRUE(IsMappingFailure(answer.lines[0])) << answer.lines[0];
      EXPECT_EQ(next.status, STATUS_UNSUCCESSFUL);  // served: no adapter bound
    } else {
      EXPECT_NE(answer.status, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(next.status, STATUS_INSUFFICIENT_RESOURCES);
    }
  }
}

TEST_F(IoctlCodeTest, OutDirectWithoutAnOutputBufferIsRefusedBeforeAnyHandler) {
  Open(0);
  for (ULONG code : {0xDADA2002u, 0xDADA2006u, 0xDADA200Au, 0xDADA200Eu, 0xDADA2036u, 0xDADA2012u, 0xDADA201Au}) {
    SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << code);
    Answer answer = Send(code, Le(0), 0);
    EXPECT_EQ(answer.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(answer.information, 0u);
    EXPECT_EQ(answer.lines,
              Lines{km::FormatDebugF("No output buffer for IRP_MJ_DEVICE_CONTROL code - %x\n", code)});
  }
}

TEST_F(IoctlCodeTest, SuccessfulInDirectRequestReportsTheOutputLength) {
  Open(0);
  for (size_t outSize : {size_t{0}, size_t{3}, size_t{4096}}) {
    for (ULONG code : {0xDADA2021u, 0xDADA2025u}) {
      Answer answer = Send(code, Le(code == 0xDADA2021u ? 0 : 1), outSize);
      EXPECT_EQ(answer.status, STATUS_SUCCESS);
      EXPECT_EQ(answer.information, outSize) << std::hex << code;
    }
  }
}

TEST_F(IoctlFlagTest, ArpFilteringGoesOffWith0x809AndBackOnWith0x805) {
  Open(0);
  Answer off = Send(0xDADA2025, Le(0));
  EXPECT_EQ(off.status, STATUS_SUCCESS);
  EXPECT_EQ(off.lines, (Lines{"Old ARP filter flag = 1\n", "New ARP filter flag = 0\n"}));
  EXPECT_EQ(ArpFilterFlag(), 0u);

  Answer other = Send(0xDADA2025, Le(7));  // any non-zero value is kept as it is
  EXPECT_EQ(other.lines, (Lines{"Old ARP filter flag = 0\n", "New ARP filter flag = 7\n"}));
  EXPECT_EQ(ArpFilterFlag(), 7u);

  // No driver key was ever set; the status is the key removal's.
  Answer on = Send(0xDADA2015, {});
  EXPECT_EQ(on.status, STATUS_SUCCESS);
  EXPECT_EQ(on.lines, (Lines{"Old ARP filter flag = 7\n", "New ARP filter flag = 1\n"}));
  EXPECT_EQ(ArpFilterFlag(), 1u);
}

TEST_F(IoctlFlagTest, DebugFlagsZeroSilencesTheTracesButNotItsOwnLines) {
  Open(0x100);
  const std::string kDeviceControl = "==>IoctlDispatch: MajorFunction: 0x000e\n";
  Answer quiet = Send(0xDADA2021, Le(0));
  EXPECT_EQ(quiet.status, STATUS_SUCCESS);
  // The exit trace already meets the new flags.
  EXPECT_EQ(quiet.lines, (Lines{"==>IoctlDispatch\n", kDeviceControl, "Old flag = 256\n", "New flag = 0\n"}));
  EXPECT_EQ(DebugFlags(), 0u);

  km::DebugClear();
  km::UserHandle other;
  ASSERT_EQ(km::UserOpen("\\\\.\\Vyraim", &other), STATUS_SUCCESS);
  EXPECT_EQ(km::UserClose(&other), STATUS_SUCCESS);
  EXPECT_TRUE(km::DebugRecords().empty());
  EXPECT_EQ(Send(0xDADA2019, {}).lines, Lines{"Unknown IRP_MJ_DEVICE_CONTROL code - dada2019\n"});

  Answer loud = Send(0xDADA2021, Le(0x100));
  EXPECT_EQ(loud.lines, (Lines{"Old flag = 0\n", "New flag = 256\n", "<== IoctlDispatch\n"}));
  EXPECT_EQ(DebugFlags(), 0x100u);
}

TEST_F(IoctlFlagTest, ShortInputIsNotReadAndChangesNothing) {
  Open(0x100);
  for (ULONG code : {0xDADA2021u, 0xDADA2025u}) {
    for (size_t size = 0; size < 4; size++) {
      SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << code << std::dec << ", " << size << " bytes");
      Answer answer = Send(code, std::vector<uint8_t>(size, 0xEE));
      EXPECT_EQ(answer.status, STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(answer.information, kOutput);
      EXPECT_EQ(answer.lines, (Lines{"==>IoctlDispatch\n", "==>IoctlDispatch: MajorFunction: 0x000e\n",
                                     km::FormatDebugF("Input buffer too small: %zu\n", size),
                                     "<== IoctlDispatch\n"}));
      EXPECT_EQ(DebugFlags(), 0x100u);
      EXPECT_EQ(ArpFilterFlag(), 1u);
    }
  }
  // A longer input gives its first four bytes.
  EXPECT_EQ(Send(0xDADA2025, {2, 0, 0, 0, 0xEE}).status, STATUS_SUCCESS);
  EXPECT_EQ(ArpFilterFlag(), 2u);
}

TEST_F(IoctlHandleTest, TwoCreatesAndOneCloseLeaveOneHandleCounted) {
  Open(0x100);  // the first create
  km::UserHandle second;
  ASSERT_EQ(km::UserOpen("\\DosDevices\\Vyraim", &second), STATUS_SUCCESS);
  EXPECT_EQ(km::DebugRecords(), (Lines{"==>IoctlDispatch\n", "==>IoctlDispatch: MajorFunction: 0x0000\n",
                                       "**&** Open Handle Count increased to 2\n", "<== IoctlDispatch\n"}));
  km::DebugClear();
  EXPECT_EQ(km::UserClose(&second), STATUS_SUCCESS);
  EXPECT_EQ(km::DebugRecords(), (Lines{"==>IoctlDispatch\n", "==>IoctlDispatch: MajorFunction: 0x0002\n",
                                       "**&** Open Handle Count decreased to 1\n", "<== IoctlDispatch\n"}));
  EXPECT_EQ(MacBlock.OpenHandleCount, 1);
}

// Only create, close and device control are routed here; anything else is
// completed with success and no bytes, whatever its parameters say.
TEST_F(IoctlHandleTest, OtherMajorFunctionsSucceedWithNoBytes) {
  Open(0x100);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\Vyraim");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, 0, &file, &device), STATUS_SUCCESS);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  uint8_t input[4] = {};
  uint8_t output[8] = {};
  PIRP irp = IoBuildDeviceIoControlRequest(0xDADA2021, device, input, sizeof(input), output, sizeof(output),
                                           FALSE, &done, &iosb);
  ASSERT_NE(irp, nullptr);
  // Handed over as the I/O manager would, as a cleanup request.
  --irp->CurrentLocation;
  --irp->CurrentStackLocation;
  irp->CurrentStackLocation->DeviceObject = device;
  irp->CurrentStackLocation->MajorFunction = IRP_MJ_CLEANUP;
  EXPECT_EQ(IoctlDispatch(device, irp), STATUS_SUCCESS);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 0u);
  EXPECT_EQ(km::DebugRecords(),
            (Lines{"==>IoctlDispatch\n", "==>IoctlDispatch: MajorFunction: 0x0012\n", "<== IoctlDispatch\n"}));
  EXPECT_EQ(DebugFlags(), 0x100u);
  EXPECT_EQ(MacBlock.OpenHandleCount, 1);
  ObDereferenceObject(file);
}

// Every create and close gets a count of its own: interlocked adds lose
// none, and the flag requests run beside them without a lock.
TEST_F(IoctlHandleTest, ConcurrentRequestsLoseNoCountAndNoFlagStore) {
  Open(0x100);
  constexpr int kThreads = 4;
  constexpr int kHandles = 16;
  std::vector<std::vector<km::UserHandle>> handles(kThreads, std::vector<km::UserHandle>(kHandles));
  auto run = [&](auto step) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back([&, t] {
      for (int h = 0; h < kHandles; h++) step(t, handles[t][h]);
    });
    for (std::thread& thread : threads) thread.join();
  };
  std::vector<uint8_t> none;
  run([&](int t, km::UserHandle& handle) {
    EXPECT_EQ(km::UserOpen("\\\\.\\Vyraim", &handle), STATUS_SUCCESS);
    EXPECT_EQ(km::UserDeviceIoControl(handle, 0xDADA2025, Le(t + 1), &none).status, STATUS_SUCCESS);
    EXPECT_EQ(km::UserDeviceIoControl(handle, 0xDADA2021, Le(0x100), &none).status, STATUS_SUCCESS);
  });
  EXPECT_EQ(MacBlock.OpenHandleCount, 1 + kThreads * kHandles);
  EXPECT_GE(ArpFilterFlag(), 1u);
  EXPECT_LE(ArpFilterFlag(), static_cast<ULONG>(kThreads));
  for (int count = 2; count <= 1 + kThreads * kHandles; count++) {
    EXPECT_EQ(CountPrinted(km::FormatDebugF("**&** Open Handle Count increased to %d\n", count)), 1u) << count;
  }

  run([&](int, km::UserHandle& handle) {
    EXPECT_EQ(km::UserDeviceIoControl(handle, 0xDADA2015, {}, &none).status, STATUS_SUCCESS);
    EXPECT_EQ(km::UserClose(&handle), STATUS_SUCCESS);
  });
  EXPECT_EQ(MacBlock.OpenHandleCount, 1);
  EXPECT_EQ(ArpFilterFlag(), 1u);
  for (int count = 1; count < 1 + kThreads * kHandles; count++) {
    EXPECT_EQ(CountPrinted(km::FormatDebugF("**&** Open Handle Count decreased to %d\n", count)), 1u) << count;
  }
}

}  // namespace
}  // namespace vyraim_test
