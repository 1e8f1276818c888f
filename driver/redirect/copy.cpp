// Until redirection is written a tunnelled packet is left to the send hook:
// the original goes out unchanged.
#include "redirect/copy.h"

#include "proto_mini/adapter.h"

BOOLEAN FilterIpPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG TotalLength, PUCHAR IpHeader,
                       ULONG LinkHeaderLength, ULONG IpHeaderLength) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  UNREFERENCED_PARAMETER(Packet);
  UNREFERENCED_PARAMETER(TotalLength);
  UNREFERENCED_PARAMETER(IpHeader);
  UNREFERENCED_PARAMETER(LinkHeaderLength);
  UNREFERENCED_PARAMETER(IpHeaderLength);
  return FALSE;
}
