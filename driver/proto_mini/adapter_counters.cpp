// The counters of one adapter read for the harness that hosts the image.
#include "base/mac_block.h"
#include "proto_mini/adapter.h"
#include "vyraim/driver.h"

namespace {

// The verdict and failure counters change by interlocked increments.
ULONG Read(const LONG volatile& Counter) { return static_cast<ULONG>(__atomic_load_n(&Counter, __ATOMIC_RELAXED)); }

}  // namespace

NTSTATUS VyraimReadCounters(QZ_BINDING Binding, VYRAIM_COUNTERS* Counters) {
  if (Counters == NULL) return STATUS_INVALID_PARAMETER;
  Counters->CopiesMade = Read(CopiedPacketCount);
  // A none binding would match the first adapter of the list.
  if (Binding == NULL) return STATUS_INVALID_PARAMETER;
  ADAPTER* adapter = AdapterLookup(Binding);
  if (adapter == NULL) return STATUS_NOT_FOUND;
  Counters->Processed = Read(adapter->ProcessedPackets);
  Counters->Rejected = Read(adapter->RejectedPackets);
  Counters->Passed = Read(adapter->PassedPackets);
  Counters->PacketAllocFailures = Read(adapter->PacketAllocFailures);
  Counters->BufferAllocFailures = Read(adapter->BufferAllocFailures);
  // The pool goes at the unbind under Lock; its count changes under the
  // queue's own lock.
  LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
  RecursiveLockAcquire(&adapter->CoalesceFreeQueue.Lock);
  Counters->DescriptorsFree = adapter->CoalesceDesc == NULL ? 0 : adapter->CoalesceFreeQueue.Count;
  RecursiveLockRelease(&adapter->CoalesceFreeQueue.Lock);
  LOCK_RELEASE(&adapter->Lock, "Spinlock");
  AdapterDereference(adapter);
  return STATUS_SUCCESS;
}
