// Unbinding: the adapter stops at once and refuses hand-overs; it leaves the
// list once every packet it handed to the host has come back.
#include "base/host.h"
#include "proto_mini/adapter.h"

BOOLEAN AdapterReadyForRemoval(ADAPTER* Adapter) {
  RecursiveLockAcquire(&Adapter->CoalesceFreeQueue.Lock);
  BOOLEAN ready = AdapterFlagSet(Adapter, ADAPTER_UNBINDING) && !AdapterFlagSet(Adapter, ADAPTER_REMOVING) &&
                  (Adapter->CoalesceDesc == NULL || Adapter->CoalesceFreeQueue.Count == COALESCE_SLICES);
  if (ready) AdapterSetFlags(Adapter, ADAPTER_REMOVING);
  RecursiveLockRelease(&Adapter->CoalesceFreeQueue.Lock);
  return ready;
}

QZ_STATUS ProcessAdapterUnbound(QZ_BINDING Binding) {
  ADAPTER* adapter = AdapterLookup(Binding);
  if (adapter == NULL) {
    if (Binding != NULL) DbgPrint("bad bind handle in %s:%d\n", "ProcessAdapterUnbound", 1122);
    return static_cast<QZ_STATUS>(STATUS_NOT_FOUND);
  }
  LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
  // Unload repeats the unbind of the first adapter until it has gone.
  const BOOLEAN first = !AdapterFlagSet(adapter, ADAPTER_UNBINDING);
  AdapterSetFlags(adapter, ADAPTER_STOPPING | ADAPTER_UNBINDING);
  // Cancelled, the timer's reference is ours to drop; not cancelled, its
  // routine is in flight (or the unbind began earlier) and the routine,
  // finding the adapter stopping, drops it instead of re-arming.
  BOOLEAN cancelled = FALSE;
  NdisCancelTimer(&adapter->AgingTimer.Timer, &cancelled);
  // Held packets, fragments and probes own descriptors that would otherwise
  // never come back, and the unbind waits for every descriptor. None is
  // handed out from now on (AdapterTakeDescriptor), so nothing new is held.
  if (first) AdapterClearEntries(adapter);
  LOCK_RELEASE(&adapter->Lock, "Spinlock");
  if (cancelled) AdapterDereference(adapter);
  // With nothing outstanding the dereference finishes the unbind at once;
  // otherwise the last return does.
  AdapterDereference(adapter);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS ProcessAdapterUnboundGuts(QZ_BINDING Binding) {
  ADAPTER* adapter = AdapterRemove(Binding);
  if (adapter == NULL) {
    if (Binding != NULL) DbgPrint("bad bind handle in %s:%d\n", "ProcessAdapterUnboundGuts", 1174);
    return static_cast<QZ_STATUS>(STATUS_NOT_FOUND);
  }
  LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
  AdapterClearEntries(adapter);
  if (adapter->NetworkAddressList != NULL) FreeMemory(adapter->NetworkAddressList);
  adapter->NetworkAddressList = NULL;
  AdapterClearFlags(adapter, ADAPTER_HAS_IP);
  // A holder of a reference (a send hook that looked the adapter up before
  // the unbind) may still pop: it must find the queue empty, not the pool.
  QueueForget(&adapter->CoalesceFreeQueue);
  if (adapter->CoalesceBuffer != NULL) FreeMemory(adapter->CoalesceBuffer);
  adapter->CoalesceBuffer = NULL;
  if (adapter->CoalesceDesc != NULL) FreeMemory(adapter->CoalesceDesc);
  adapter->CoalesceDesc = NULL;
  LOCK_RELEASE(&adapter->Lock, "Spinlock");
  AdapterDereference(adapter);  // the list's reference
  return QZ_STATUS_SUCCESS;
}
