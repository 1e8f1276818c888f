#include "proto_mini/adapter_walk.h"

namespace {

// Under GlobalLock: is Adapter still linked?
BOOLEAN InList(const ADAPTER* Adapter) {
  for (const ADAPTER* a = AdapterList; a != NULL; a = a->Next) {
    if (a == Adapter) return TRUE;
  }
  return FALSE;
}

}  // namespace

ADAPTER* AdapterWalkNext(ADAPTER* Current, PBOOLEAN Restarted) {
  if (Restarted != NULL) *Restarted = FALSE;
  ADAPTER* next = NULL;
  for (;;) {
    // Only the binding is taken out from under the lock; the lookup then
    // takes the reference, and finds nothing if that adapter has just gone.
    QZ_BINDING binding = NULL;
    LOCK_ACQUIRE(&GlobalLock, "Read lock");
    const ADAPTER* candidate = AdapterList;
    if (Current != NULL) {
      // An adapter unlinked meanwhile still points at the one that followed
      // it; that one is used only if it is still linked itself.
      const ADAPTER* after = Current->Next;
      if (InList(Current) || InList(after)) {
        candidate = after;
      } else if (Restarted != NULL) {
        *Restarted = TRUE;
      }
    }
    if (candidate != NULL) binding = candidate->BindingHandle;
    LOCK_RELEASE(&GlobalLock, "Read lock");
    // A none binding would make the lookup answer the first adapter.
    if (binding == NULL) break;
    next = AdapterLookup(binding);
    if (next != NULL) break;
  }
  if (Current != NULL) AdapterDereference(Current);
  return next;
}
