// Until TCP redirection is written a tunnelled segment is left alone: its
// copy is released and the original goes out.
#include "base/actions.h"
#include "redirect/tcp.h"

ULONG FilterTcpPayload(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength,
                       ULONG IpHeaderLength) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Copy);
  UNREFERENCED_PARAMETER(Frame);
  UNREFERENCED_PARAMETER(FrameLength);
  UNREFERENCED_PARAMETER(LinkHeaderLength);
  UNREFERENCED_PARAMETER(IpHeaderLength);
  return FilterActionPassthru;
}
