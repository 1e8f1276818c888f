// Until ARP filtering is written every ARP frame goes out as it was sent.
#include "filter/arp_filter.h"

#include "proto_mini/adapter.h"

BOOLEAN FilterArpPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG TotalLength, QZFRAGMENT* Buffer,
                        PUCHAR Position, ULONG Remaining, ULONG LinkHeaderLength, ULONG Flags) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  UNREFERENCED_PARAMETER(Packet);
  UNREFERENCED_PARAMETER(TotalLength);
  UNREFERENCED_PARAMETER(Buffer);
  UNREFERENCED_PARAMETER(Position);
  UNREFERENCED_PARAMETER(Remaining);
  UNREFERENCED_PARAMETER(LinkHeaderLength);
  UNREFERENCED_PARAMETER(Flags);
  return FALSE;
}
