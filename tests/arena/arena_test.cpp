// The fixed-address arena: the same requests get the same addresses, freed
// blocks come back, a full arena refuses (and the kernel's allocations
// fail as they should), redzones catch overruns under AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arena/arena.h"
#include "kernel/control.h"
#include "kernel/ndis.h"
#include "kernel/ntos.h"

#if defined(__SANITIZE_ADDRESS__)
#define ARENA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_TEST_ASAN 1
#endif
#endif

namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::unique_ptr<arena::Arena> MapArena(size_t size) {
  std::string why;
  std::unique_ptr<arena::Arena> mapped(arena::Arena::Map(arena::kBase, size, &why));
  EXPECT_NE(mapped, nullptr) << why;
  return mapped;
}

uintptr_t Offset(const void* p) { return reinterpret_cast<uintptr_t>(p) - arena::kBase; }

TEST(Arena, AFixedSequenceGetsFixedAddressesEveryTime) {
  // Each block is the smallest class that holds the request and a redzone
  // on each side.
  const struct {
    size_t bytes;
    uintptr_t offset;
  } requests[] = {{1, 16}, {40, 80}, {100, 160}, {4000, 320}, {0, 4416}, {300000, 4480}};
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    auto a = MapArena(4 * kMiB);
    ASSERT_NE(a, nullptr);
    for (const auto& r : requests) {
      void* p = a->Allocate(r.bytes);
      ASSERT_NE(p, nullptr) << r.bytes;
      EXPECT_EQ(Offset(p), r.offset) << r.bytes;
      std::memset(p, 0x5A, r.bytes);
    }
    EXPECT_EQ(a->LiveBlocks(), std::size(requests));
  }
}

TEST(Arena, ARangeInUseIsRefusedWithItsAddresses) {
  auto a = MapArena(kMiB);
  ASSERT_NE(a, nullptr);
  std::string why;
  EXPECT_EQ(arena::Arena::Map(arena::kBase, kMiB, &why), nullptr);
  EXPECT_EQ(why, "the range 0x550000000000-0x550000100000 is already in use");
  EXPECT_FALSE(arena::Start(arena::kBase, kMiB, &why));
  EXPECT_FALSE(arena::Started());
  EXPECT_EQ(arena::Arena::Map(arena::kBase + 100, kMiB, &why), nullptr);
  EXPECT_EQ(why, "the range 0x550000000064-0x550000100064 is not whole pages");
}

TEST(Arena, FreedBlocksAreReusedOldestFirstOnceTheirHoldIsOver) {
  auto a = MapArena(8 * kMiB);
  ASSERT_NE(a, nullptr);
  // Small blocks wait for 64 later frees of their size.
  std::vector<void*> small;
  for (int i = 0; i < 65; i++) small.push_back(a->Allocate(24));
  for (void* p : small) ASSERT_TRUE(a->Free(p));
  EXPECT_EQ(a->Allocate(24), small[0]);
  void* fresh = a->Allocate(24);
  EXPECT_GT(fresh, small.back());
  // Blocks above 1 MiB come back at once.
  void* big = a->Allocate(3 * kMiB);
  ASSERT_NE(big, nullptr);
  ASSERT_TRUE(a->Free(big));
  EXPECT_EQ(a->Allocate(3 * kMiB), big);
  // A long run of allocations and frees lives in a small arena.
  for (int i = 0; i < 100000; i++) {
    void* p = a->Allocate(1500);
    ASSERT_NE(p, nullptr) << i;
    ASSERT_TRUE(a->Free(p));
  }
  // A block freed twice, or never handed out, changes nothing.
  EXPECT_FALSE(a->Free(small[1]));
  EXPECT_FALSE(a->Free(static_cast<char*>(fresh) + 8));
  EXPECT_EQ(a->LiveBlocks(), 3u);
}

TEST(Arena, AFullArenaRefusesAndTakesAgainAfterAFree) {
  auto a = MapArena(4 * kMiB);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Allocate(4 * kMiB), nullptr);  // no room for its redzones
  EXPECT_EQ(a->Allocate(SIZE_MAX), nullptr);
  const size_t half = 2 * kMiB - 2 * arena::Arena::kRedzone;  // a 2 MiB block each
  void* first = a->Allocate(half);
  void* second = a->Allocate(half);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(a->Allocate(half), nullptr);
  EXPECT_EQ(a->Allocate(8), nullptr);
  ASSERT_TRUE(a->Free(second));
  EXPECT_EQ(a->Allocate(half), second);
}

TEST(Arena, ThreadsGetBlocksOfTheirOwn) {
  auto a = MapArena(64 * kMiB);
  ASSERT_NE(a, nullptr);
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (unsigned char id = 1; id <= 4; id++) {
    threads.emplace_back([&, id] {
      std::vector<unsigned char*> mine;
      for (int i = 0; i < 500; i++) {
        auto* p = static_cast<unsigned char*>(a->Allocate(100 + i % 7));
        if (p == nullptr) return;
        std::memset(p, id, 100);
        mine.push_back(p);
        if (i % 3 == 0) {
          a->Free(mine.front());
          mine.erase(mine.begin());
        }
      }
      for (unsigned char* p : mine) {
        for (int b = 0; b < 100; b++) overlap = overlap || p[b] != id;
        a->Free(p);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(a->LiveBlocks(), 0u);
}

// The process's arena under the kernel: a request it has no room for is the
// kernel's allocation failure, recorded nowhere.
TEST(ArenaInTheKernel, ARequestTooBigForTheArenaFailsAndTheLedgerSeesEveryBlock) {
  km::Reset();
  std::string why;
  ASSERT_TRUE(arena::Start(arena::kBase, kMiB, &why)) << why;
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 2 * kMiB, 0x74736554), nullptr);
  PVOID block = nullptr;
  EXPECT_EQ(NdisAllocateMemory(&block, 2 * kMiB, 0, NDIS_PHYSICAL_ADDRESS{}), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(km::LedgerBlocks(), 0u);

  PVOID pool = ExAllocatePoolWithTag(NonPagedPoolNx, 40, 0x74736554);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(Offset(pool), arena::Arena::kRedzone);
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Pool), 1u);
  EXPECT_FALSE(arena::Stop());  // a block is still live
  ExFreePoolWithTag(pool, 0x74736554);
  EXPECT_EQ(km::LedgerBlocks(), 0u);
  EXPECT_TRUE(km::LedgerFaults().empty());
  EXPECT_TRUE(arena::Stop());
  EXPECT_FALSE(arena::Started());
}

TEST(Arena, RedzonesAndFreedBlocksCatchStrayAccesses) {
#ifndef ARENA_TEST_ASAN
  GTEST_SKIP() << "the redzones are poisoned under AddressSanitizer only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto a = MapArena(kMiB);
  ASSERT_NE(a, nullptr);
  auto* p = static_cast<volatile char*>(a->Allocate(24));
  auto* freed = static_cast<volatile char*>(a->Allocate(24));
  ASSERT_TRUE(a->Free(const_cast<char*>(freed)));
  p[0] = 1;
  p[23] = 1;
  EXPECT_DEATH(p[24] = 1, "use-after-poison");
  EXPECT_DEATH(p[-1] = 1, "use-after-poison");
  EXPECT_DEATH((void)freed[0], "use-after-poison");
#endif
}

}  // namespace
