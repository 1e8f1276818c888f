// Memory: the Rtl helpers, pool and NDIS allocations, and the ledger that
// records every block so that leaks and mismatched frees show.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "arena/arena.h"
#include "internal.h"

namespace {

using km::Ledger;

// The size is the one asked for, which a sized release must repeat. The kind says which family of
// calls may give the block back.
struct Block {
  size_t bytes;
  Ledger kind;
};

// One mutex guards the records, the faults and the refusal counters. Allocate and LedgerTrack add
// blocks, Release and LedgerUntrack take them out, and mismatches go to faults rather than
// stopping the run.
struct LedgerState {
  std::mutex mutex;
  std::unordered_map<const void*, Block> blocks;
  std::vector<std::string> faults;
  // Indexed by the numeric value of Ledger, so a new kind needs a larger array here and in grants.
  unsigned failures[3] = {0, 0, 0};  // per kind: allocations still to refuse
  // Counts down only while failures is above zero.
  unsigned grants[3] = {0, 0, 0};    // per kind: allocations to let through first
};

LedgerState& L() {
  static LedgerState* ledger = new LedgerState;
  return *ledger;
}

const char* KindName(Ledger kind) {
  switch (kind) {
    case Ledger::Ndis:
      return "NDIS memory";
    case Ledger::Pool:
      return "pool";
    case Ledger::Host:
      return "host memory";
  }
  return "?";
}

unsigned& Failures(LedgerState& l, Ledger kind) { return l.failures[static_cast<int>(kind)]; }
unsigned& Grants(LedgerState& l, Ledger kind) { return l.grants[static_cast<int>(kind)]; }

// The caller must hold l.mutex. The text is printed before it is moved into the list, as the move
// may leave it empty.
void FaultLocked(LedgerState& l, std::string text) {
  std::fprintf(stderr, "*** LEDGER: %s\n", text.c_str());
  l.faults.push_back(std::move(text));
}

std::string Address(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

// Takes the lock twice, once for the counters and once for the block, so that the failure gate in
// between runs without it.
void* Allocate(size_t bytes, Ledger kind) {
  LedgerState& l = L();
  {
    std::lock_guard lock(l.mutex);
    unsigned& failures = Failures(l, kind);
    unsigned& grants = Grants(l, kind);
    // Grants are spent before failures. With FailAllocations(kind, 2, 1) the first allocation
    // passes here, the second and third return null, and later ones pass again.
    if (failures > 0 && grants > 0) {
      --grants;
    } else if (failures > 0) {
      --failures;
      return nullptr;
    }
  }
  // A gate that allocates comes back into this function, which would block forever if the mutex
  // were still held. Anything that is not pool is reported to the gate as an NDIS allocation.
  if (!km::detail::PassesFailureGate(kind == Ledger::Pool ? km::Failable::PoolAllocation
                                                          : km::Failable::NdisAllocation)) {
    return nullptr;
  }
  std::lock_guard lock(l.mutex);
  void* block = arena::Allocate(bytes);
  if (block == nullptr) return nullptr;
  // Fresh memory is deliberately not zero, for pool and NDIS blocks alike.
  std::memset(block, km::detail::kFreshFill, bytes);
  l.blocks[block] = Block{bytes, kind};
  return block;
}

// Checks a release against the record. Blocks that the kernel allocated are
// freed whenever the address is known, even when the call was wrong.
void Release(const char* who, void* block, const size_t* bytes, Ledger kind) {
  LedgerState& l = L();
  std::lock_guard lock(l.mutex);
  // Null has no special case and is looked up like any other address.
  auto it = l.blocks.find(block);
  if (it == l.blocks.end()) {
    FaultLocked(
        l, std::string(who) + "(" + Address(block) + "): unknown address (never allocated, or freed before)");
    return;
  }
  const Block found = it->second;
  // Sizes are compared only when the kind matches, so one call records at most one fault. Pool
  // frees pass no size and skip that comparison.
  if (found.kind != kind) {
    FaultLocked(l, std::string(who) + "(" + Address(block) + "): the block is " + KindName(found.kind) +
                       ", not " + KindName(kind));
  } else if (bytes != nullptr && *bytes != found.bytes) {
    FaultLocked(l, std::string(who) + "(" + Address(block) + ", " + std::to_string(*bytes) +
                       "): the block has " + std::to_string(found.bytes) + " bytes");
  }
  // The host's own memory is the host's to free; a wrong kind keeps it listed.
  if (found.kind == Ledger::Host) return;
  // Reached after a mismatch too: freeing a 100-byte NDIS block as 64 bytes records a fault and
  // still gives back the whole block.
  l.blocks.erase(it);
  arena::Free(block);
}

}  // namespace

VOID RtlZeroMemory(PVOID Destination, SIZE_T Length) {
  // The length test lets a null pointer through with length zero, which memset itself does not
  // allow. The other helpers below do the same.
  if (Length != 0) std::memset(Destination, 0, Length);
}

VOID RtlCopyMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
  // The ranges must not overlap; RtlMoveMemory is the one for that.
  if (Length != 0) std::memcpy(Destination, Source, Length);
}

VOID RtlMoveMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
  if (Length != 0) std::memmove(Destination, Source, Length);
}

VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill) {
  if (Length != 0) std::memset(Destination, Fill, Length);
}

// Returns how many leading bytes agree, not an ordering as memcmp does: "abcd" against "abxd"
// gives 2, and equal blocks give Length.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  const auto* a = static_cast<const UCHAR*>(Source1);
  const auto* b = static_cast<const UCHAR*>(Source2);
  SIZE_T same = 0;
  while (same < Length && a[same] == b[same]) ++same;
  return same;
}

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  UNREFERENCED_PARAMETER(PoolType);
  UNREFERENCED_PARAMETER(Tag);
  // Pool type and tag are dropped here, so the ledger cannot tell pool blocks apart by them.
  return Allocate(NumberOfBytes, Ledger::Pool);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
  UNREFERENCED_PARAMETER(Tag);
  // The tag is not compared with the one used to allocate.
  Release("ExFreePoolWithTag", P, nullptr, Ledger::Pool);
}

NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                               NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress) {
  UNREFERENCED_PARAMETER(MemoryFlags);
  UNREFERENCED_PARAMETER(HighestAcceptableAddress);
  *VirtualAddress = Allocate(Length, Ledger::Ndis);
  // On failure the caller's pointer has already been overwritten with null.
  return *VirtualAddress != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags) {
  UNREFERENCED_PARAMETER(MemoryFlags);
  // Widened into a local because Release takes the size by pointer, where null means that none was
  // given.
  const size_t bytes = Length;
  Release("NdisFreeMemory", VirtualAddress, &bytes, Ledger::Ndis);
}

namespace km {

// Walks all records under the lock, so the cost grows with the number of live blocks.
size_t LedgerBlocks(Ledger kind) {
  LedgerState& l = L();
  std::lock_guard lock(l.mutex);
  size_t count = 0;
  for (const auto& [address, block] : l.blocks) count += block.kind == kind ? 1 : 0;
  return count;
}

size_t LedgerBlocks() {
  std::lock_guard lock(L().mutex);
  return L().blocks.size();
}

// Adds up requested sizes over all kinds, tracked host memory included.
size_t LedgerBytes() {
  LedgerState& l = L();
  std::lock_guard lock(l.mutex);
  size_t bytes = 0;
  for (const auto& [address, block] : l.blocks) bytes += block.bytes;
  return bytes;
}

std::vector<std::string> LedgerFaults() {
  std::lock_guard lock(L().mutex);
  // Returns a copy, so the caller can read it while other threads add faults.
  return L().faults;
}

// Records memory allocated elsewhere. Any kind but Host makes Release and ResetLedger pass the
// address to arena::Free, so such a block must come from the arena.
void LedgerTrack(const void* block, size_t bytes, Ledger kind) {
  LedgerState& l = L();
  std::lock_guard lock(l.mutex);
  // The first record stays as it was; the second call leaves only a fault.
  if (l.blocks.count(block) != 0) {
    FaultLocked(l, "LedgerTrack(" + Address(block) + "): the address is already recorded");
    return;
  }
  l.blocks[block] = Block{bytes, kind};
}

// Removes the record and leaves the memory alone; freeing it is up to the caller.
void LedgerUntrack(const void* block, size_t bytes, Ledger kind) {
  LedgerState& l = L();
  std::lock_guard lock(l.mutex);
  auto it = l.blocks.find(block);
  if (it == l.blocks.end()) {
    FaultLocked(l, "LedgerUntrack(" + Address(block) + "): unknown address");
    return;
  }
  if (it->second.kind != kind) {
    // The rightful owner still has to give it back.
    FaultLocked(l, "LedgerUntrack(" + Address(block) + "): the block is " + KindName(it->second.kind) +
                       ", not " + KindName(kind));
    return;
  }
  // Unlike a wrong kind, a wrong size does not keep the block listed: the fault is recorded and
  // the entry still goes.
  if (it->second.bytes != bytes) {
    FaultLocked(l, "LedgerUntrack(" + Address(block) + ", " + std::to_string(bytes) + "): the block has " +
                       std::to_string(it->second.bytes) + " bytes");
  }
  l.blocks.erase(it);
}

void FailAllocations(Ledger kind, unsigned count, unsigned after) {
  std::lock_guard lock(L().mutex);
  // Both numbers replace earlier ones. A count of zero switches refusal off, whatever the value of
  // after.
  Failures(L(), kind) = count;
  Grants(L(), kind) = after;
}

namespace detail {

void ResetLedger() {
  LedgerState& l = L();
  std::lock_guard lock(l.mutex);
  for (const auto& [address, block] : l.blocks) {
    // Host blocks are only forgotten, since their memory belongs to the host. This loop has to run
    // before the clear, which drops the only list of addresses.
    if (block.kind != Ledger::Host) arena::Free(const_cast<void*>(address));
  }
  l.blocks.clear();
  l.faults.clear();
  for (unsigned& failures : l.failures) failures = 0;
  for (unsigned& grants : l.grants) grants = 0;
}

}  // namespace detail
}  // namespace km
