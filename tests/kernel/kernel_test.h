// What every kernel test shares: a machine put back to its first state
// before and after each test, and small helpers for names and buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "kernel/control.h"

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Death tests re-run the test binary: safe with the clock's own thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    km::Reset();
  }
  void TearDown() override { km::Reset(); }
};

inline UNICODE_STRING Unicode(const char16_t* text) {
  UNICODE_STRING out;
  RtlInitUnicodeString(&out, text);
  return out;
}

inline LARGE_INTEGER Ticks(int64_t value) {
  LARGE_INTEGER out;
  out.QuadPart = value;
  return out;
}

inline int64_t Ms(int64_t ms) { return ms * km::kTicksPerMillisecond; }
