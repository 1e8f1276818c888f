// Until frames are parsed and classified every copy is left to the send
// hook, which lets the original pass; dumps print nothing yet.
#include "filter/filter_packet.h"

BOOLEAN FilterPacket(ADAPTER* Adapter, QZPACKET* Packet) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Packet);
  return FALSE;
}

VOID DumpBytes(const UCHAR* Bytes, ULONG Length) {
  UNREFERENCED_PARAMETER(Bytes);
  UNREFERENCED_PARAMETER(Length);
}

VOID DumpSpecialPacket(QZPACKET* Packet) { UNREFERENCED_PARAMETER(Packet); }
