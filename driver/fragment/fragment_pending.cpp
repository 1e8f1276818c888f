// Until fragments are collected the table stays empty; only the traces run.
#include "fragment/fragment.h"

#include "base/actions.h"
#include "base/debug.h"

VOID FragmentInit(ADAPTER* Adapter) {
  UNREFERENCED_PARAMETER(Adapter);
  DBGPRINT(DBG_FRAGMENT, "==>FragmentInit\n");
  DBGPRINT(DBG_FRAGMENT, "<==FragmentInit\n");
}

FRAGMENT* FragmentLookup(ADAPTER* Adapter, USHORT Id, UCHAR Protocol) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Id);
  UNREFERENCED_PARAMETER(Protocol);
  return NULL;
}

VOID FragmentCheckEntries(ADAPTER* Adapter) { UNREFERENCED_PARAMETER(Adapter); }

VOID FragmentClearEntries(ADAPTER* Adapter) {
  UNREFERENCED_PARAMETER(Adapter);
  DBGPRINT(DBG_FRAGMENT, "==>FragmentClearEntries\n");
  DBGPRINT(DBG_FRAGMENT, "<==FragmentClearEntries\n");
}

ULONG FragmentCheckPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG FrameLength, PUCHAR IpHeader) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Packet);
  UNREFERENCED_PARAMETER(FrameLength);
  UNREFERENCED_PARAMETER(IpHeader);
  return FilterActionPassthru;
}
