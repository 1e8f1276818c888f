// The adapter list and the references that keep a record alive: one for
// list membership, one for the aging timer, one per lookup not yet
// dereferenced.
#include "base/host.h"
#include "proto_mini/adapter.h"

namespace {

// Under GlobalLock.
ADAPTER** FindLink(QZ_BINDING Binding) {
  ADAPTER** link = &AdapterList;
  while (*link != NULL && Binding != NULL && (*link)->BindingHandle != Binding) link = &(*link)->Next;
  return link;
}

}  // namespace

ADAPTER* AdapterLookup(QZ_BINDING Binding) {
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  ADAPTER* adapter = *FindLink(Binding);
  if (adapter != NULL) adapter->RefCount++;
  LOCK_RELEASE(&GlobalLock, "Read lock");
  return adapter;
}

VOID AdapterReference(ADAPTER* Adapter) {
  LOCK_ACQUIRE(&Adapter->Lock, "Spinlock");
  LOCK_ACQUIRE(&GlobalLock, "Write lock");
  Adapter->RefCount++;
  LOCK_RELEASE(&GlobalLock, "Write lock");
  LOCK_RELEASE(&Adapter->Lock, "Spinlock");
}

VOID AdapterDereference(ADAPTER* Adapter) {
  // A descriptor given back outside the complete hooks (a hand-over the host
  // refused, or one to an adapter already unbinding) may have been the last
  // one an unbind waited for; the holder of a reference finishes it here.
  if (AdapterFlagSet(Adapter, ADAPTER_UNBINDING) && AdapterReadyForRemoval(Adapter)) {
    ProcessAdapterUnboundGuts(Adapter->BindingHandle);
  }
  LOCK_ACQUIRE(&Adapter->Lock, "Spinlock");
  LOCK_ACQUIRE(&GlobalLock, "Write lock");
  BOOLEAN last = --Adapter->RefCount == 0 && AdapterFlagSet(Adapter, ADAPTER_UNBINDING);
  LOCK_RELEASE(&GlobalLock, "Write lock");
  LOCK_RELEASE(&Adapter->Lock, "Spinlock");
  if (last) {
    FreeMemory(Adapter);
    InterlockedDecrement(&AdapterRecords);
  }
}

ADAPTER* AdapterRemove(QZ_BINDING Binding) {
  LOCK_ACQUIRE(&GlobalLock, "Write lock");
  ADAPTER** link = FindLink(Binding);
  ADAPTER* adapter = *link;
  if (adapter != NULL) {
    *link = adapter->Next;
    AdapterCount--;
  }
  LOCK_RELEASE(&GlobalLock, "Write lock");
  return adapter;
}
