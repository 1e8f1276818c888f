// The reported system version and the counted-string helpers.
#include <cstring>

#include "kernel_test.h"

namespace {

using KernelVersion = KernelTest;
using KernelStrings = KernelTest;

RTL_OSVERSIONINFOW Query(NTSTATUS* status) {
  RTL_OSVERSIONINFOW info;
  std::memset(&info, 0xCC, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  *status = RtlGetVersion(&info);
  return info;
}

TEST_F(KernelVersion, ReportsTheSetVersionWithAnEmptyServicePack) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  RTL_OSVERSIONINFOW info = Query(&status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwBuildNumber, 19041u);
  EXPECT_EQ(info.dwPlatformId, 2u);
  EXPECT_EQ(info.szCSDVersion[0], 0);

  km::SetVersion(6, 1, 7601);
  info = Query(&status);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(info.dwBuildNumber, 7601u);
  km::Reset();
  EXPECT_EQ(Query(&status).dwMajorVersion, 10u);
}

TEST_F(KernelVersion, RejectsAWrongSizeField) {
  RTL_OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info) - 4;
  EXPECT_EQ(RtlGetVersion(&info), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(info.dwMajorVersion, 0u);
}

TEST_F(KernelStrings, InitCountsBytesWithoutTheTerminator) {
  const char16_t* text = u"Vyraim";
  UNICODE_STRING s = Unicode(text);
  EXPECT_EQ(s.Length, 12);
  EXPECT_EQ(s.MaximumLength, 14);
  EXPECT_EQ(s.Buffer, text);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.MaximumLength, 0);
  EXPECT_EQ(s.Buffer, nullptr);
}

TEST_F(KernelStrings, EqualityWithAndWithoutCase) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool sensitive;
    bool insensitive;
  };
  const Case cases[] = {
      {u"\\Device\\Test", u"\\Device\\Test", true, true},
      {u"\\Device\\Test", u"\\DEVICE\\test", false, true},
      {u"\\Device\\Test", u"\\Device\\Tes", false, false},
      {u"a[", u"A{", false, false},  // only letters fold
      {u"", u"", true, true},
  };
  for (const Case& c : cases) {
    UNICODE_STRING a = Unicode(c.a);
    UNICODE_STRING b = Unicode(c.b);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, FALSE) != FALSE, c.sensitive);
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, TRUE) != FALSE, c.insensitive);
  }
}

}  // namespace
