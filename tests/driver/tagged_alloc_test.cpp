// The tagged blocks of the plug-in's own small allocations.
#include <cstring>

#include "fixture.h"
#include "kernel/ndis.h"
#include "base/tagged_alloc.h"

namespace vyraim_test {
namespace {

using TaggedAllocTest = PluginTest;

TEST_F(TaggedAllocTest, BlockIsFramedByTagsAndZeroed) {
  PUCHAR data = static_cast<PUCHAR>(TaggedAlloc(10));
  ASSERT_NE(data, nullptr);
  PUCHAR block = data - 32;
  EXPECT_EQ(std::memcmp(block, "MEM ", 4), 0);
  ULONG size;
  std::memcpy(&size, block + 4, 4);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::memcmp(data + 10, "EMEM", 4), 0);
  for (int i = 0; i < 10; i++) EXPECT_EQ(data[i], 0);
  EXPECT_EQ(km::LedgerBytes(), 46u);
  TaggedFree(data);
  EXPECT_EQ(km::LedgerBlocks(), 0u);
}

TEST_F(TaggedAllocTest, DamagedOrKeptBlocksAreNotGivenBack) {
  PUCHAR damaged = static_cast<PUCHAR>(TaggedAlloc(8));
  PUCHAR kept = static_cast<PUCHAR>(TaggedAlloc(8));
  damaged[8] = 'X';   // the trailer
  kept[-32 + 16] = 1; // flag bit 0
  TaggedFree(damaged);
  TaggedFree(kept);
  EXPECT_EQ(km::LedgerBlocks(), 2u);
  // The kept block's tags were cleared: a second free changes nothing.
  EXPECT_EQ(kept[-32], 0);
  TaggedFree(kept);
  EXPECT_TRUE(km::LedgerFaults().empty());
  TaggedFree(nullptr);
  // Give both back by hand for the leak check.
  std::memcpy(damaged + 8, "EMEM", 4);
  TaggedFree(damaged);
  NdisFreeMemory(kept - 32, 8 + 36, 0);
}

TEST_F(TaggedAllocTest, AnsiToUnicodeWidensWithSign) {
  UNICODE_STRING string = {};
  AnsiToUnicode("Ab\xE9", &string);
  ASSERT_NE(string.Buffer, nullptr);
  EXPECT_EQ(string.Length, 6);
  EXPECT_EQ(string.MaximumLength, 8);
  EXPECT_EQ(string.Buffer[0], u'A');
  EXPECT_EQ(string.Buffer[2], 0xFFE9);
  EXPECT_EQ(string.Buffer[3], 0);
  TaggedFree(string.Buffer);
}

}  // namespace
}  // namespace vyraim_test
