// Stages of the packet path that come later: until they exist a tunnelled
// packet and an ARP frame are left to the send hook (the original goes
// out), and dumps print nothing.
#include "filter/filter_packet.h"

BOOLEAN FilterIpPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG TotalLength, PUCHAR IpHeader,
                       ULONG LinkHeaderLength, ULONG IpHeaderLength) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Packet);
  UNREFERENCED_PARAMETER(TotalLength);
  UNREFERENCED_PARAMETER(IpHeader);
  UNREFERENCED_PARAMETER(LinkHeaderLength);
  UNREFERENCED_PARAMETER(IpHeaderLength);
  return FALSE;
}

BOOLEAN FilterArpPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG TotalLength, QZFRAGMENT* Buffer,
                        PUCHAR Position, ULONG Remaining, ULONG LinkHeaderLength, ULONG Flags) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Packet);
  UNREFERENCED_PARAMETER(TotalLength);
  UNREFERENCED_PARAMETER(Buffer);
  UNREFERENCED_PARAMETER(Position);
  UNREFERENCED_PARAMETER(Remaining);
  UNREFERENCED_PARAMETER(LinkHeaderLength);
  UNREFERENCED_PARAMETER(Flags);
  return FALSE;
}

VOID DumpBytes(const UCHAR* Bytes, ULONG Length) {
  UNREFERENCED_PARAMETER(Bytes);
  UNREFERENCED_PARAMETER(Length);
}

VOID DumpSpecialPacket(QZPACKET* Packet) { UNREFERENCED_PARAMETER(Packet); }
