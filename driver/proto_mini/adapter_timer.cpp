// The adapter's one-second ageing of its tables.
#include "proto_mini/adapter.h"

VOID AdapterTimer(ADAPTER* Adapter) {
  LOCK_ACQUIRE(&Adapter->Lock, "Spinlock");
  if (!AdapterFlagSet(Adapter, ADAPTER_STOPPING)) {
    FilterCheckEntries(Adapter);
    FragmentCheckEntries(Adapter);
    ArpProbeCheckEntries(Adapter);
    NdisSetTimer(&Adapter->AgingTimer.Timer, ADAPTER_TIMER_MS);
  }
  LOCK_RELEASE(&Adapter->Lock, "Spinlock");
}

VOID AdapterClearEntries(ADAPTER* Adapter) {
  FilterClearEntries(Adapter);
  FragmentClearEntries(Adapter);
  ArpProbeClearEntries(Adapter);
}
