// The packet checks of frames/check.h as gtest assertions:
//
//   using namespace frames::check;
//   EXPECT_FRAME(frame, Ipv4(Src("10.0.0.5"), Dst("10.2.3.4")), Tcp(SrcPort(40000), Flags("S")),
//                ChecksumsValid());
//
// A failure names the frame's expression, reads the frame in one line and
// lists every difference, one a line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frames/check.h"
#include "frames/decode.h"

namespace kit {

template <typename... Checks>
::testing::AssertionResult FrameMatches(const char* expression, const std::vector<uint8_t>& frame,
                                        const Checks&... checks) {
  const frames::check::Mismatches wrong = frames::check::Differences(frame, checks...);
  if (wrong.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << expression << " is " << frames::Describe(frame.data(), frame.size());
  for (const std::string& line : wrong) failure << "\n  " << line;
  return failure;
}

}  // namespace kit

// As gtest's own assertions: more text may be streamed after them.
#define EXPECT_FRAME(frame, ...) \
  GTEST_ASSERT_(::kit::FrameMatches(#frame, (frame), __VA_ARGS__), GTEST_NONFATAL_FAILURE_)
#define ASSERT_FRAME(frame, ...) \
  GTEST_ASSERT_(::kit::FrameMatches(#frame, (frame), __VA_ARGS__), GTEST_FATAL_FAILURE_)
