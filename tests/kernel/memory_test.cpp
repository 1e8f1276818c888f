// Memory: fresh blocks are dirty, the ledger sees every block and every
// mismatched free, and allocations can be made to fail.
#include <functional>
#include <thread>
#include <vector>

#include "kernel_test.h"

namespace {

using KernelLedger = KernelTest;
using KernelRtlMemory = KernelTest;

constexpr ULONG kTag = 0x74736554;  // "Test" as it reads in a pool dump

// The expectation sits in here so that callers can use the block directly; on a failed allocation
// it is reported and the pointer is still returned.
PVOID NdisBlock(UINT length) {
  PVOID block = nullptr;
  EXPECT_EQ(NdisAllocateMemory(&block, length, 0, Ticks(-1)), NDIS_STATUS_SUCCESS);
  return block;
}

// Returns true for a length of zero, as there is no byte to differ.
bool AllBytes(const void* block, size_t length, UCHAR value) {
  const auto* bytes = static_cast<const UCHAR*>(block);
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

TEST_F(KernelLedger, FreshBlocksAreDirtyAndCounted) {
  PVOID ndis = NdisBlock(24);
  PVOID pool = ExAllocatePoolWithTag(NonPagedPoolNx, 40, kTag);
  ASSERT_NE(ndis, nullptr);
  ASSERT_NE(pool, nullptr);
  // Fresh memory holds a fixed nonzero pattern, so a driver that wrongly counts on zeroed memory
  // shows up in its tests.
  EXPECT_TRUE(AllBytes(ndis, 24, 0xA5));
  EXPECT_TRUE(AllBytes(pool, 40, 0xA5));
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Ndis), 1u);
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Pool), 1u);
  // The byte total spans both kinds: 24 from NDIS plus 40 from the pool.
  EXPECT_EQ(km::LedgerBytes(), 64u);

  NdisFreeMemory(ndis, 24, 0);
  ExFreePoolWithTag(pool, kTag);
  EXPECT_EQ(km::LedgerBlocks(), 0u);
  EXPECT_TRUE(km::LedgerFaults().empty());
}

TEST_F(KernelLedger, MismatchedFreesAreFaults) {
  int notABlock = 0;
  struct Case {
    const char* what;
    // A std::function and not a plain function pointer, because one of the cases captures
    // notABlock.
    std::function<void()> misuse;
    const char* mentions;
  };
  const Case cases[] = {
      {"wrong length", [] { NdisFreeMemory(NdisBlock(16), 8, 0); }, "has 16 bytes"},
      {"unknown address", [&] { NdisFreeMemory(&notABlock, 4, 0); }, "unknown address"},
      {"double free",
       [] {
         // The first free is correct and removes the block from the ledger, so the second one
         // meets an address it no longer knows.
         PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, 0);
         ExFreePoolWithTag(block, 0);
         ExFreePoolWithTag(block, 0);
       },
       "unknown address"},
      {"pool freed as NDIS memory", [] { NdisFreeMemory(ExAllocatePoolWithTag(NonPagedPool, 8, 0), 8, 0); },
       "is pool"},
      {"NDIS memory freed as pool", [] { ExFreePoolWithTag(NdisBlock(8), 0); }, "is NDIS memory"},
  };
  for (const Case& c : cases) {
    // Starts each case with an empty ledger, so that the single fault and the block count below
    // belong to this case alone.
    km::Reset();
    c.misuse();
    const auto faults = km::LedgerFaults();
    ASSERT_EQ(faults.size(), 1u) << c.what;
    EXPECT_NE(faults[0].find(c.mentions), std::string::npos) << c.what << ": " << faults[0];
    // A known block is freed all the same.
    EXPECT_EQ(km::LedgerBlocks(), 0u) << c.what;
  }
}

TEST_F(KernelLedger, FailAllocationsRefusesTheNextOnesOfOneKind) {
  // The two refusals are used up by the loop, so the NDIS allocation after it succeeds. Pool
  // allocations are not affected, because the switch is kept for each kind.
  km::FailAllocations(km::Ledger::Ndis, 2);
  for (int i = 0; i < 2; ++i) {
    // The pointer starts as its own address, which is not null, so the null check proves that the
    // failed call cleared it.
    PVOID block = &block;
    EXPECT_EQ(NdisAllocateMemory(&block, 8, 0, Ticks(-1)), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(block, nullptr);
  }
  PVOID pool = ExAllocatePoolWithTag(NonPagedPool, 8, 0);
  EXPECT_NE(pool, nullptr);
  PVOID ndis = NdisBlock(8);
  EXPECT_NE(ndis, nullptr);

  km::FailAllocations(km::Ledger::Pool, 1);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, 0), nullptr);
  // One NDIS and one pool block are live; refused allocations add nothing.
  EXPECT_EQ(km::LedgerBlocks(), 2u);
  NdisFreeMemory(ndis, 8, 0);
  ExFreePoolWithTag(pool, 0);
}

TEST_F(KernelLedger, HostBlocksAreTrackedButNeverFreedByTheKernel) {
  static char hostBlock[32];
  km::LedgerTrack(hostBlock, sizeof(hostBlock), km::Ledger::Host);
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Host), 1u);
  EXPECT_EQ(km::LedgerBytes(), sizeof(hostBlock));

  // The driver's free is recorded as a fault and the block stays in the ledger, so the host can
  // still untrack it.
  NdisFreeMemory(hostBlock, sizeof(hostBlock), 0);  // not the driver's to free
  EXPECT_EQ(km::LedgerFaults().size(), 1u);
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Host), 1u);

  // The length 16 does not match the 32 bytes tracked. That is a fault, yet the entry is removed
  // all the same, which makes the next untrack a third fault for an unknown block.
  km::LedgerUntrack(hostBlock, 16, km::Ledger::Host);
  EXPECT_EQ(km::LedgerFaults().size(), 2u);
  EXPECT_EQ(km::LedgerBlocks(), 0u);
  km::LedgerUntrack(hostBlock, sizeof(hostBlock), km::Ledger::Host);
  EXPECT_EQ(km::LedgerFaults().size(), 3u);
}

// Four threads make 500 rounds of two allocations and two frees, 4000 allocations in all. The
// ledger is read only after the joins, when the counts can no longer move.
TEST_F(KernelLedger, ConcurrentUseKeepsTheBooksStraight) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        PVOID block = nullptr;
        NdisAllocateMemory(&block, 32, 0, Ticks(-1));
        PVOID pool = ExAllocatePoolWithTag(NonPagedPool, 16, 0);
        NdisFreeMemory(block, 32, 0);
        ExFreePoolWithTag(pool, 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(km::LedgerBlocks(), 0u);
  EXPECT_TRUE(km::LedgerFaults().empty());
}

TEST_F(KernelLedger, ResetFreesWhatDriversLeft) {
  NdisBlock(8);
  ExAllocatePoolWithTag(NonPagedPool, 8, 0);
  NdisFreeMemory(nullptr, 1, 0);
  // Left armed on purpose: if Reset kept the switch, the pool allocation below would return null.
  km::FailAllocations(km::Ledger::Pool, 5);
  km::Reset();
  EXPECT_EQ(km::LedgerBlocks(), 0u);
  EXPECT_TRUE(km::LedgerFaults().empty());
  PVOID pool = ExAllocatePoolWithTag(NonPagedPool, 8, 0);
  EXPECT_NE(pool, nullptr);
  ExFreePoolWithTag(pool, 0);
}

TEST_F(KernelRtlMemory, HelpersBehaveAsInC) {
  UCHAR a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  UCHAR b[8] = {1, 2, 3, 9, 5, 6, 7, 8};
  // The result is the number of equal leading bytes, not an ordering as with memcmp. The arrays
  // first differ at index 3, so it is 3.
  EXPECT_EQ(RtlCompareMemory(a, b, 8), 3u);
  EXPECT_TRUE(RtlEqualMemory(a, b, 3));
  EXPECT_FALSE(RtlEqualMemory(a, b, 4));

  // Bytes 0 to 3 move to 2 to 5, so the source is partly overwritten. The result begins 1, 2, 1,
  // 2, 3, 4; a naive forward copy would give 1, 2, 1, 2, 1, 2.
  RtlMoveMemory(a + 2, a, 4);  // overlapping
  const UCHAR moved[8] = {1, 2, 1, 2, 3, 4, 7, 8};
  EXPECT_EQ(RtlCompareMemory(a, moved, 8), 8u);
  // The length comes before the fill value, the reverse of memset.
  RtlFillMemory(a, 3, 0xEE);
  RtlZeroMemory(a + 3, 2);
  RtlCopyMemory(a + 5, b, 3);
  // The three writes meet without gaps: bytes 0 to 2 filled, 3 and 4 zeroed, 5 to 7 copied.
  const UCHAR filled[8] = {0xEE, 0xEE, 0xEE, 0, 0, 1, 2, 3};
  EXPECT_EQ(RtlCompareMemory(a, filled, 8), 8u);
}

}  // namespace
