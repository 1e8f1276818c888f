// The checksum the plug-in writes into the frames it builds and rewrites.
#include <gtest/gtest.h>

#include <vector>

#include "base/checksum.h"

namespace {

struct Case {
  const char* why;
  std::vector<UCHAR> data;
  size_t field;  // where the checksum goes inside data
  bool pseudo;   // with the pseudo-header of 10.0.0.5 > 10.0.0.1, UDP
  USHORT want;
};

TEST(ChecksumTest, SumsFoldsAndStoresBigEndian) {
  const Case cases[] = {
      // The worked example of the Internet checksum: 00 01 f2 03 f4 f5 f6
      // f7 sums to ddf2; here it follows a two-byte field.
      {"worked example", {0, 0, 0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0, false, 0x220d},
      {"an odd last byte counts as its high half", {0, 0, 0x12}, 0, false, 0xedff},
      {"the field counts as zero whatever it held", {0xab, 0xcd, 0x12}, 0, false, 0xedff},
      {"carries fold twice", {0xff, 0xff, 0xff, 0xff, 0, 0}, 4, false, 0x0000},
      // UDP 1 > 2, length 8, no data: 0a00+0005+0a00+0001+0011+0008 of
      // the pseudo-header and 0001+0002+0008 of the header make 142a.
      {"pseudo-header first", {0, 1, 0, 2, 0, 8, 0, 0}, 6, true, 0xebd5},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> data = c.data;
    UCHAR pseudo[PSEUDO_HEADER_LENGTH];
    const ULONG src = 0x0500000A, dst = 0x0100000A;  // as stored
    BuildPseudoHeader(pseudo, src, dst, 17, 8);
    const USHORT got = ComputeChecksum(data.data(), data.data() + c.field, c.pseudo ? pseudo : nullptr,
                                       static_cast<ULONG>(data.size()));
    EXPECT_EQ(got, c.want) << c.why;
    EXPECT_EQ(data[c.field], c.want >> 8) << c.why;
    EXPECT_EQ(data[c.field + 1], c.want & 0xFF) << c.why;
  }
}

TEST(ChecksumTest, IdentificationsFollowEachOther) {
  ChecksumResetImage();
  EXPECT_EQ(NextIpIdent(), 1);
  EXPECT_EQ(NextIpIdent(), 2);
  ChecksumResetImage();
}

}  // namespace
