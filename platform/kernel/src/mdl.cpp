// Memory descriptor lists. Host memory is always resident and mapped, so a
// "mapping" is the buffer's own address; only the bookkeeping is real.
#include <cstdint>
#include <mutex>
#include <set>

#include "arena/arena.h"
#include "internal.h"

namespace {

// Must stay a power of two: the masks in IoAllocateMdl depend on it.
constexpr uintptr_t kPageSize = 4096;

struct Mdls {
  std::mutex mutex;
  std::set<PMDL> alive;
  // Mappings still to be refused, set by FailMdlMappings.
  unsigned failMappings = 0;
};

Mdls& M() {
  static Mdls* mdls = new Mdls;
  return *mdls;
}

// Looks only at the address, so a pointer to a freed MDL can be passed.
bool Alive(PMDL mdl) {
  std::lock_guard lock(M().mutex);
  return M().alive.count(mdl) != 0;
}

}  // namespace

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp) {
  UNREFERENCED_PARAMETER(ChargeQuota);
  auto* mdl = arena::New<MDL>();
  const auto address = reinterpret_cast<uintptr_t>(VirtualAddress);
  mdl->Size = sizeof(MDL);
  // Splits the address into page start and offset: 0x12345 gives StartVa 0x12000 and ByteOffset
  // 0x345.
  mdl->StartVa = reinterpret_cast<PVOID>(address & ~(kPageSize - 1));
  mdl->ByteOffset = static_cast<ULONG>(address & (kPageSize - 1));
  mdl->ByteCount = Length;
  {
    std::lock_guard lock(M().mutex);
    M().alive.insert(mdl);
  }
  // Replaces whatever the request pointed to without freeing it. A secondary MDL is not attached;
  // linking it through Next is up to the caller.
  if (Irp != nullptr && !SecondaryBuffer) Irp->MdlAddress = mdl;
  return mdl;
}

VOID IoFreeMdl(PMDL Mdl) {
  {
    std::lock_guard lock(M().mutex);
    // The erase is both test and claim, so of two racing frees only one gets past it. Next is not
    // followed: each MDL of a chain needs its own call.
    if (M().alive.erase(Mdl) == 0) km::BugCheck("IoFreeMdl of an MDL that does not exist (freed twice?)");
  }
  arena::Delete(Mdl);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
  UNREFERENCED_PARAMETER(AccessMode);
  UNREFERENCED_PARAMETER(CacheType);
  UNREFERENCED_PARAMETER(RequestedAddress);
  UNREFERENCED_PARAMETER(Priority);
  {
    std::lock_guard lock(M().mutex);
    if (M().alive.count(MemoryDescriptorList) == 0) {
      km::BugCheck("MmMapLockedPagesSpecifyCache of an MDL that does not exist");
    }
    // Counted failures come first and use up one count each; the failure gate is not asked about
    // them.
    if (M().failMappings > 0) {
      --M().failMappings;
      if (BugCheckOnFailure) km::BugCheck("MmMapLockedPagesSpecifyCache failed and was told to bug check");
      return nullptr;
    }
  }
  // Asked after the lock is released, since a gate that used an MDL function would otherwise block
  // on the same mutex.
  if (!km::detail::PassesFailureGate(km::Failable::MdlMapping)) {
    if (BugCheckOnFailure) km::BugCheck("MmMapLockedPagesSpecifyCache failed and was told to bug check");
    return nullptr;
  }
  // Puts the split address together again: 0x12000 + 0x345 is the buffer's 0x12345.
  MemoryDescriptorList->MappedSystemVa =
      static_cast<PUCHAR>(MemoryDescriptorList->StartVa) + MemoryDescriptorList->ByteOffset;
  MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return MemoryDescriptorList->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
  UNREFERENCED_PARAMETER(BaseAddress);
  // Only the flag changes; MappedSystemVa keeps its old value, so the flag is what tells whether a
  // mapping is current.
  MemoryDescriptorList->MdlFlags &= static_cast<CSHORT>(~MDL_MAPPED_TO_SYSTEM_VA);
}

namespace km {

void FailMdlMappings(unsigned count) {
  std::lock_guard lock(M().mutex);
  // Sets the count rather than adding to it; zero cancels failures still pending.
  M().failMappings = count;
}

namespace detail {

// Frees the chain at MdlAddress and then the MDL that BuildDeviceControl made, which may or may
// not be part of that chain.
void ReleaseIrpMdls(PIRP irp, PMDL own) {
  PMDL mdl = irp->MdlAddress;
  irp->MdlAddress = nullptr;
  // A chain that a driver has freed part of ends there: its links are gone.
  while (mdl != nullptr && Alive(mdl)) {
    // Read before IoFreeMdl, which destroys the link.
    PMDL next = mdl->Next;
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
    // Found in the chain, so nothing is left for the step after the loop.
    if (mdl == own) own = nullptr;
    IoFreeMdl(mdl);
    mdl = next;
  }
  // Reached when a driver replaced MdlAddress or the chain ended early. The Alive check covers a
  // driver that freed this MDL itself.
  if (own != nullptr && Alive(own)) {
    if (own->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) MmUnmapLockedPages(own->MappedSystemVa, own);
    IoFreeMdl(own);
  }
}

void ResetMdls() {
  std::set<PMDL> alive;
  {
    std::lock_guard lock(M().mutex);
    alive.swap(M().alive);
    M().failMappings = 0;
  }
  // Deleted directly: the set is already empty, so IoFreeMdl would bug check on each one.
  for (PMDL mdl : alive) arena::Delete(mdl);
}

}  // namespace detail
}  // namespace km
