// UDP redirection. The agent's own datagrams from its ControlPort are its
// control messages; the redirection of other datagrams is still to come,
// and until then they go out as they are.
#include "redirect/udp.h"

#include "base/actions.h"
#include "base/mac_block.h"
#include "base/wire.h"
#include "connection/control_message.h"
#include "proto_mini/adapter.h"

ULONG FilterUdpPayload(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength,
                       ULONG IpHeaderLength) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  UNREFERENCED_PARAMETER(Copy);
  // The ports are read only when the frame holds them; the control channel
  // checks the rest of the datagram itself.
  const ULONG udpOffset = LinkHeaderLength + IpHeaderLength;
  if (udpOffset < FrameLength && FrameLength - udpOffset >= UDP_HEADER_LENGTH) {
    const USHORT sourcePort = WireStored16(Frame + udpOffset + UDP_SRC_PORT);
    if (sourcePort == LoadRelaxed(MacBlock.ControlPort)) {
      return FilterReceiveControlMessage(Adapter, Frame, FrameLength, LinkHeaderLength, IpHeaderLength);
    }
  }
  return FilterActionPassthru;
}
