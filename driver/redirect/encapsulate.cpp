// The tunnel's own datagrams: a tunnelled packet of another protocol than
// TCP and UDP goes up to the agent wrapped in a UDP datagram between the
// TunnelPort of AgentIpAddr and of the adapter's address, and what the agent
// sends back from its TunnelPort is unwrapped and goes up as it is.
//
// The wrapping is 36 bytes between the link header and the packet: an outer
// IPv4 header, the UDP header and an 8-byte tunnel header naming the inner
// protocol and ICMP type. The packet copy leaves that gap, with a copy of
// the packet's IPv4 header at its start, for every packet but a later
// fragment.
#include "base/actions.h"
#include "base/checksum.h"
#include "base/debug.h"
#include "base/host.h"
#include "base/mac_block.h"
#include "base/wire.h"
#include "proto_mini/adapter.h"
#include "proto_mini/packet_copy.h"
#include "redirect/udp.h"

#define TUNNEL_UDP_OFFSET IP_HEADER_LENGTH
#define TUNNEL_HEADER_OFFSET (TUNNEL_UDP_OFFSET + UDP_HEADER_LENGTH)
#define TUNNEL_HEADER_LENGTH 8
// Within the tunnel header: the inner protocol, and the ICMP type as a
// 16-bit number.
#define TUNNEL_PROTOCOL 2
#define TUNNEL_ICMP_TYPE 4
static_assert(TUNNEL_HEADER_OFFSET + TUNNEL_HEADER_LENGTH == ENCAPSULATION_GAP);

namespace {

const char kEncapsulate[] = "FilterEncapsulate";
const char kDecapsulate[] = "FilterDecapsulate";

// The inner packet in a copy of FrameLength + 36 bytes: its header and the
// first byte after it (the ICMP type) lie inside its total length, and that
// inside the packet as sent.
BOOLEAN InnerPacketFits(const UCHAR* Inner, ULONG FrameLength, ULONG LinkHeaderLength) {
  const ULONG header = IpHeaderBytes(Inner);
  const ULONG total = WireRead16(Inner + IP_TOTAL_LENGTH);
  return header >= IP_HEADER_LENGTH && total > header && total <= FrameLength - LinkHeaderLength;
}

// The copy was made with the gap: its one buffer holds the packet as sent
// and 36 bytes more.
BOOLEAN CopyHasGap(QZPACKET* Copy, ULONG FrameLength) {
  const auto* descriptor = Copy != NULL ? static_cast<COALESCE_DESC*>(PacketPluginContext(Copy)) : NULL;
  return descriptor != NULL && descriptor->HostBuffer != NULL &&
         BufferLength(descriptor->HostBuffer) >= FrameLength + ENCAPSULATION_GAP;
}

// The agent's datagram must hold its 36 bytes and at least an IPv4 header
// after them, and its own lengths must agree with the frame, so that the
// frame handed up (L - 36 bytes) is the packet and nothing past the slice.
BOOLEAN TunnelDatagramFits(const UCHAR* Frame, ULONG FrameLength, ULONG LinkHeaderLength) {
  if (LinkHeaderLength > FrameLength || FrameLength - LinkHeaderLength < ENCAPSULATION_GAP + IP_HEADER_LENGTH) {
    DbgPrint("%s: tunnel datagram too short: frame %u bytes, link header %u bytes\n", kDecapsulate, FrameLength,
             LinkHeaderLength);
    return FALSE;
  }
  const UCHAR* ip = Frame + LinkHeaderLength;
  const ULONG header = IpHeaderBytes(ip);
  const ULONG total = WireRead16(ip + IP_TOTAL_LENGTH);
  const ULONG udpLength = WireRead16(ip + TUNNEL_UDP_OFFSET + UDP_LENGTH);
  if (header != IP_HEADER_LENGTH || total > FrameLength - LinkHeaderLength ||
      total < ENCAPSULATION_GAP + IP_HEADER_LENGTH || udpLength != total - IP_HEADER_LENGTH) {
    DbgPrint("%s: tunnel datagram lengths disagree: frame %u bytes, IPv4 header %u bytes, IPv4 length %u, "
             "UDP length %u\n",
             kDecapsulate, FrameLength, header, total, udpLength);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

ULONG FilterEncapsulate(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength,
                        ULONG IpHeaderLength) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  UNREFERENCED_PARAMETER(IpHeaderLength);
  if (LinkHeaderLength > FrameLength || FrameLength - LinkHeaderLength < IP_HEADER_LENGTH) {
    DbgPrint("%s: packet of %u bytes too short to wrap: dropped\n", kEncapsulate, FrameLength);
    return FilterActionReject;
  }
  PUCHAR outer = Frame + LinkHeaderLength;
  // A later fragment was copied without the gap, and its payload holds no
  // ICMP type: nothing can be wrapped, and passed it would leave the tunnel.
  if (IpLaterFragment(outer)) {
    DbgPrint("%s: later fragment (offset %u) of protocol %u cannot be wrapped: dropped\n", kEncapsulate,
             static_cast<ULONG>(WireRead16(outer + IP_FRAGMENT) & IP_OFFSET_MASK) * 8,
             static_cast<ULONG>(outer[IP_PROTOCOL]));
    return FilterActionReject;
  }
  if (!CopyHasGap(*Copy, FrameLength)) {
    DbgPrint("%s: copy of %u bytes has no room to wrap it: dropped\n", kEncapsulate, FrameLength);
    return FilterActionReject;
  }
  PUCHAR inner = outer + ENCAPSULATION_GAP;
  const ULONG protocol = inner[IP_PROTOCOL];
  if (protocol != PROTOCOL_ICMP) {
    DbgPrint("Unknown protocol (0x%08X) for encapsulation\n", protocol);
    return FilterActionReject;
  }
  if (!InnerPacketFits(inner, FrameLength, LinkHeaderLength)) {
    DbgPrint("%s: malformed packet of %u bytes not wrapped: dropped\n", kEncapsulate, FrameLength);
    return FilterActionReject;
  }
  const ULONG innerTotal = WireRead16(inner + IP_TOTAL_LENGTH);
  const ULONG outerTotal = innerTotal + ENCAPSULATION_GAP;
  const ULONG udpLength = outerTotal - IP_HEADER_LENGTH;
  const ULONG source = LoadRelaxed(MacBlock.AgentIpAddr);
  const ULONG destination = Adapter->IpAddr;

  // The inner header's TOS, identification, flags and TTL stay, copied.
  outer[IP_VERSION_LENGTH] = 0x45;
  WireWrite16(outer + IP_TOTAL_LENGTH, outerTotal);
  outer[IP_PROTOCOL] = PROTOCOL_UDP;
  WireWriteStored32(outer + IP_SRC, source);
  WireWriteStored32(outer + IP_DST, destination);
  ComputeChecksum(outer, outer + IP_CHECKSUM, NULL, IP_HEADER_LENGTH);

  PUCHAR udp = outer + TUNNEL_UDP_OFFSET;
  const USHORT tunnelPort = LoadRelaxed(MacBlock.TunnelPort);
  WireWriteStored16(udp + UDP_SRC_PORT, tunnelPort);
  WireWriteStored16(udp + UDP_DST_PORT, tunnelPort);
  WireWrite16(udp + UDP_LENGTH, udpLength);

  PUCHAR tunnel = outer + TUNNEL_HEADER_OFFSET;
  RtlZeroMemory(tunnel, TUNNEL_HEADER_LENGTH);
  tunnel[TUNNEL_PROTOCOL] = static_cast<UCHAR>(protocol);
  WireWrite16(tunnel + TUNNEL_ICMP_TYPE, inner[IpHeaderBytes(inner) + ICMP_TYPE]);

  if (WireRead16(outer + IP_FRAGMENT) & IP_MORE_FRAGMENTS) {
    // The sum would span fragments the agent gets apart: none is given.
    WireWrite16(udp + UDP_CHECKSUM, 0);
  } else {
    UCHAR pseudo[PSEUDO_HEADER_LENGTH];
    BuildPseudoHeader(pseudo, source, destination, PROTOCOL_UDP, static_cast<USHORT>(udpLength));
    if (ComputeChecksum(udp, udp + UDP_CHECKSUM, pseudo, udpLength) == 0) WireWrite16(udp + UDP_CHECKSUM, 0xFFFF);
  }
  return FilterActionIndicate;
}

ULONG FilterDecapsulate(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  if (!TunnelDatagramFits(Frame, FrameLength, LinkHeaderLength)) return FilterActionReject;
  QZPACKET* copy = *Copy;
  auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(copy));
  if (descriptor == NULL || descriptor->HostBuffer == NULL) {
    DbgPrint("%s: the copy has no buffer to replace\n", kDecapsulate);
    return FilterActionReject;
  }
  // The link header goes right before the inner packet, and the copy's one
  // buffer is replaced by one over the frame that starts there.
  RtlMoveMemory(Frame + ENCAPSULATION_GAP, Frame, LinkHeaderLength);
  QZFRAGMENT* old = descriptor->HostBuffer;
  if (QZ_ERROR(UnchainBuffer(old, copy))) {
    // Still chained, the buffer goes with the copy when it is released.
    DbgPrint("%s: the copy's buffer cannot be taken off\n", kDecapsulate);
    return FilterActionReject;
  }
  FreeBuffer(old, 1);
  descriptor->HostBuffer = NULL;
  QZFRAGMENT* buffer = NULL;
  if (QZ_ERROR(AllocateBuffer(FrameLength - ENCAPSULATION_GAP, Frame + ENCAPSULATION_GAP, &buffer, 1))) {
    // The copy has no buffer now; released, it gives back its packet and
    // descriptor all the same.
    InterlockedIncrement(&Adapter->BufferAllocFailures);
    return FilterActionReject;
  }
  if (QZ_ERROR(QzZelAddFragToPacketHead(copy, buffer))) {
    FreeBuffer(buffer, 1);
    InterlockedIncrement(&Adapter->BufferAllocFailures);
    return FilterActionReject;
  }
  descriptor->HostBuffer = buffer;
  return FilterActionIndicate;
}
