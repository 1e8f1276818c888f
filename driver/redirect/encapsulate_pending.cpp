// Until encapsulation is written, other protocols and the tunnel's own
// datagrams go out as they are.
#include "base/actions.h"
#include "proto_mini/adapter.h"
#include "redirect/udp.h"

ULONG FilterEncapsulate(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength,
                        ULONG IpHeaderLength) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Copy);
  UNREFERENCED_PARAMETER(Frame);
  UNREFERENCED_PARAMETER(FrameLength);
  UNREFERENCED_PARAMETER(LinkHeaderLength);
  UNREFERENCED_PARAMETER(IpHeaderLength);
  return FilterActionPassthru;
}

ULONG FilterDecapsulate(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Copy);
  UNREFERENCED_PARAMETER(Frame);
  UNREFERENCED_PARAMETER(FrameLength);
  UNREFERENCED_PARAMETER(LinkHeaderLength);
  return FilterActionPassthru;
}
