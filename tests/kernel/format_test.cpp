// The debug formatter follows the kernel debugger's rules, not the C
// library's: LLP64 widths, counted strings, %p as 16 hex digits.
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kernel_test.h"

namespace {

// Deliberately without a format attribute: the compiler would judge these
// formats by the C library's rules.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = km::FormatDebug(format, args);
  va_end(args);
  return text;
}

struct Row {
  const char* format;
  std::string got;
  std::string want;
};
#define ROW(want, format, ...) \
  Row { format, Format(format __VA_OPT__(, ) __VA_ARGS__), want }

using KernelFormat = KernelTest;

TEST_F(KernelFormat, Conversions) {
  WCHAR wide[] = u"wide";
  char ansiText[] = "abcdef";
  ANSI_STRING ansi{3, 7, ansiText};
  UNICODE_STRING unicode = Unicode(u"Counted");
  unicode.Length = 5 * sizeof(WCHAR);  // counted, not terminated
  void* pointer = reinterpret_cast<void*>(uintptr_t{0x12AB});

  const Row rows[] = {
      ROW("ffffffff", "%x", ULONG{0xFFFFFFFF}),
      ROW("0000BEEF", "%08X", ULONG{0xBEEF}),
      ROW("-5", "%d", LONG{-5}),
      ROW("4000000000", "%u", ULONG{4000000000u}),
      ROW("abc", "%s", "abc"),
      ROW("(null)", "%s", static_cast<const char*>(nullptr)),
      ROW("00000000000012AB", "%p", pointer),
      ROW("00000000000012AB", "%08p", pointer),
      ROW("    00000000000012AB|", "%20p|", pointer),
      ROW("00000000000012AB    |", "%-20p|", pointer),
      ROW("05", "%02x", ULONG{5}),
      ROW("0x0000001f", "%#.8x", ULONG{0x1F}),
      ROW("0A", "%2.2X", ULONG{0xA}),
      ROW("ABC", "%X", ULONG{0xABC}),
      ROW("0xff", "%#x", ULONG{255}),
      ROW("42   |", "%-5d|", LONG{42}),
      ROW("+5| 5", "%+d|% d", LONG{5}, LONG{5}),
      ROW("10", "%o", ULONG{8}),
      ROW("FFFFFFFFFFFFFFFF", "%I64X", ~ULONGLONG{0}),
      ROW("-9223372036854775808", "%I64d", LONGLONG{INT64_MIN}),
      ROW("7    |", "%--5d|", LONG{7}),
      ROW("-0042| -007|-7  |[]", "%05d|%5.3d|%-04d|[%.0u]", LONG{-42}, LONG{-7}, LONG{-7}, ULONG{0}),
      ROW("  0ab|0000000000000000000000000000001", "%5.3x|%031o", ULONG{0xAB}, ULONG{1}),
      // Longer than any field kept on the stack.
      ROW(std::string(197, ' ') + "abc", "%200s", "abc"),
      // 'l' is 32 bits: a LONG of -1 must not read as a 64-bit 4294967295.
      ROW("-1", "%ld", LONG{-1}),
      ROW("4294967295", "%lu", ULONG{0xFFFFFFFF}),
      ROW("123456789abcdef", "%I64x", ULONGLONG{0x123456789ABCDEF}),
      ROW("-1", "%I64d", LONGLONG{-1}),
      ROW("18446744073709551615", "%llu", ~ULONGLONG{0}),
      ROW("100000000", "%Ix", SIZE_T{0x100000000}),
      ROW("4294967296", "%zu", SIZE_T{0x100000000}),
      ROW("ffffffff", "%I32x", ULONG{0xFFFFFFFF}),
      // Narrow modifiers truncate what was passed as an int.
      ROW("2345", "%hx", 0x12345),
      ROW("-1", "%hd", 0xFFFF),
      ROW("ff", "%hhx", 0x1FF),
      ROW("A", "%c", 'A'),
      ROW("100%", "100%%"),
      ROW("   42", "%*d", 5, LONG{42}),
      ROW("7   |", "%*d|", -4, LONG{7}),
      ROW("ab", "%.*s", 2, "abcdef"),
      ROW("   ab|ab   |", "%5s|%-5s|", "ab", "ab"),
      ROW("wide WIDE", "%ws %S", wide, u"WIDE"),
      ROW("Count", "%wZ", &unicode),
      ROW("abc", "%Z", &ansi),
      ROW("(null)", "%wZ", static_cast<PUNICODE_STRING>(nullptr)),
      ROW("1.50", "%.2f", 1.5),
      // What is not understood is shown as written, and the rest goes on.
      ROW("%y 3", "%y %d", LONG{3}),
      ROW("tail %", "tail %"),
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.want) << "format \"" << row.format << '"';
}

TEST_F(KernelFormat, ArgumentsStayInStepAcrossMixedWidths) {
  EXPECT_EQ(Format("%hhx %I64x %hd %s %u", 0x1AB, ULONGLONG{0x100000000}, 0x10002, "s", ULONG{9}),
            "ab 100000000 2 s 9");
}

// Integers take a shortcut past the C library for the common flags; with
// 32-bit conversions and every flag, width and precision it must say what
// the C library says.
TEST_F(KernelFormat, IntegersMatchTheCLibrary) {
  const char* const flags[] = {"", "-", "0", "-0", "+", " ", "#"};
  const char* const fields[] = {"", "1", "5", "12", ".0", ".1", ".3", "5.3", "2.2", "08.4", "-3"};
  const int values[] = {0, 1, -1, 7, 255, -42, 0x7FFFFFFF, INT32_MIN};
  for (const char* flag : flags) {
    for (const char* field : fields) {
      for (char type : std::string("diuxXo")) {
        const std::string format = std::string("%") + flag + field + type;
        for (int value : values) {
          char want[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
          std::snprintf(want, sizeof(want), format.c_str(), value);
#pragma GCC diagnostic pop
          EXPECT_EQ(Format(format.c_str(), value), want) << "format \"" << format << "\" value " << value;
        }
      }
    }
  }
}

using KernelDebugPrint = KernelTest;

TEST_F(KernelDebugPrint, EachCallIsOneExactRecordAndIsEchoed) {
  std::vector<std::string> echoed;
  km::DebugSetEcho([&](const std::string& text) { echoed.push_back(text); });
  EXPECT_EQ(DbgPrint("load %u\n", 7u), static_cast<ULONG>(STATUS_SUCCESS));
  DbgPrint("no newline");
  DbgPrint("%s", "");
  const std::vector<std::string> want = {"load 7\n", "no newline", ""};
  EXPECT_EQ(km::DebugRecords(), want);
  EXPECT_EQ(echoed, want);

  km::DebugSetEcho({});
  DbgPrint("quiet");
  EXPECT_EQ(echoed.size(), 3u);
  EXPECT_EQ(km::DebugRecordCount(), 4u);
  km::DebugClear();
  EXPECT_EQ(km::DebugRecordCount(), 0u);
}

TEST_F(KernelDebugPrint, RecordsFromManyThreadsAreKeptWhole) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) DbgPrint("thread %d line %d\n", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto records = km::DebugRecords();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& record : records) EXPECT_EQ(record.rfind("thread ", 0), 0u) << record;
}

}  // namespace
