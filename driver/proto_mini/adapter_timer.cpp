// The adapter's one-second ageing of its tables.
#include "proto_mini/adapter.h"

VOID AdapterTimer(ADAPTER* Adapter) {
  // The timer's reference keeps the record alive while this runs, even when
  // an unbind has begun since the timer left the queue.
  LOCK_ACQUIRE(&Adapter->Lock, "Spinlock");
  if (!AdapterFlagSet(Adapter, ADAPTER_STOPPING)) {
    FilterCheckEntries(Adapter);
    FragmentCheckEntries(Adapter);
    ArpProbeCheckEntries(Adapter);
  }
  // Asked again: the passes release the Lock while they hand frames to the
  // host, and an unbind in that window found nothing armed to cancel.
  const BOOLEAN rearm = !AdapterFlagSet(Adapter, ADAPTER_STOPPING);
  if (rearm) NdisSetTimer(&Adapter->AgingTimer.Timer, ADAPTER_TIMER_MS);
  LOCK_RELEASE(&Adapter->Lock, "Spinlock");
  if (!rearm) AdapterDereference(Adapter);  // the timer's reference
}

VOID AdapterClearEntries(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  FilterClearEntries(Adapter);
  FragmentClearEntries(Adapter);
  ArpProbeClearEntries(Adapter);
}
