// The checksum the plug-in writes into the frames it builds and rewrites.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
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

// The sum as the definition reads: big-endian 16-bit words one at a time,
// the pseudo-header first, an odd last byte padded with zero, the carries
// folded in (64 bits wide, so that no length loses one).
USHORT ReferenceChecksum(const UCHAR* data, size_t length, const UCHAR* pseudo) {
  ULONG64 sum = 0;
  auto add = [&sum](const UCHAR* bytes, size_t n) {
    for (size_t i = 0; i < n; i += 2) sum += static_cast<ULONG>(bytes[i] << 8 | (i + 1 < n ? bytes[i + 1] : 0));
  };
  if (pseudo) add(pseudo, PSEUDO_HEADER_LENGTH);
  add(data, length);
  while (sum >> 16) sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<USHORT>(~sum);
}

// Random lengths at every alignment, with and without a pseudo-header and
// with the field at any offset (odd ones too), against the reference.
TEST(ChecksumTest, MatchesTheWordAtATimeSumAtEveryLengthAndAlignment) {
  std::mt19937 random(1071);
  std::vector<UCHAR> storage(2000 + 16);
  for (int round = 0; round < 4000; round++) {
    const size_t length = round < 8 * 72 ? round / 8 : random() % 2001;  // every short length first
    const size_t align = round % 8;
    UCHAR* data = storage.data() + align;
    for (size_t i = 0; i < length; i++) data[i] = static_cast<UCHAR>(random());
    UCHAR pseudo[PSEUDO_HEADER_LENGTH];
    BuildPseudoHeader(pseudo, static_cast<ULONG>(random()), static_cast<ULONG>(random()),
                      static_cast<UCHAR>(random()), static_cast<USHORT>(random()));
    const UCHAR* withPseudo = random() % 2 ? pseudo : nullptr;
    UCHAR outside[2] = {0x5A, 0x5A};
    UCHAR* field = length >= 2 ? data + random() % (length - 1) : outside;
    field[0] = static_cast<UCHAR>(random());
    field[1] = static_cast<UCHAR>(random());

    std::vector<UCHAR> expected(data, data + length);
    if (length >= 2) std::memset(expected.data() + (field - data), 0, 2);
    const USHORT want = ReferenceChecksum(expected.data(), length, withPseudo);
    if (length >= 2) {
      expected[field - data] = static_cast<UCHAR>(want >> 8);
      expected[field - data + 1] = static_cast<UCHAR>(want);
    }
    const UCHAR before = storage[align + length];

    const USHORT got = ComputeChecksum(data, field, withPseudo, static_cast<ULONG>(length));
    ASSERT_EQ(got, want) << "length " << length << " alignment " << align;
    ASSERT_EQ(std::vector<UCHAR>(data, data + length), expected) << "length " << length;
    ASSERT_EQ(field[0] << 8 | field[1], want);
    ASSERT_EQ(storage[align + length], before) << "written past the data";
  }
}

// All ones, so that every word carries: the longest IPv4 packet, and a
// length past the 256 KB that one 32-bit round of sums may hold.
TEST(ChecksumTest, FoldsTheCarriesOfLongRunsOfOnes) {
  std::vector<UCHAR> data(300001 + 1, 0xFF);
  UCHAR pseudo[PSEUDO_HEADER_LENGTH];
  BuildPseudoHeader(pseudo, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF, 0xFFFF);
  for (ULONG length : {65535u, 300001u}) {
    for (size_t align : {0, 1}) {
      data[align + length / 2] = 0x7E;  // not all ones: a wrong fold would still give 0
      UCHAR field[2];
      EXPECT_EQ(ComputeChecksum(data.data() + align, field, pseudo, length),
                ReferenceChecksum(data.data() + align, length, pseudo))
          << "length " << length << " alignment " << align;
      data[align + length / 2] = 0xFF;
    }
  }
}

TEST(ChecksumTest, IdentificationsFollowEachOther) {
  ChecksumResetImage();
  EXPECT_EQ(NextIpIdent(), 1);
  EXPECT_EQ(NextIpIdent(), 2);
  ChecksumResetImage();
}

}  // namespace
