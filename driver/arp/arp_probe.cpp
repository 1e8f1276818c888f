// Until ARP probes exist the table stays empty; only the traces run.
#include "arp/arp_probe.h"

#include "base/debug.h"

VOID ArpProbeInit(ADAPTER* Adapter) {
  UNREFERENCED_PARAMETER(Adapter);
  DBGPRINT(DBG_ARP, "==>ArpProbeInit\n");
  DBGPRINT(DBG_ARP, "<==ArpProbeInit\n");
}

VOID ArpProbeCheckEntries(ADAPTER* Adapter) { UNREFERENCED_PARAMETER(Adapter); }

VOID ArpProbeClearEntries(ADAPTER* Adapter) {
  UNREFERENCED_PARAMETER(Adapter);
  DBGPRINT(DBG_ARP, "==>ArpProbeClearEntries\n");
  DBGPRINT(DBG_ARP, "<==ArpProbeClearEntries\n");
}
