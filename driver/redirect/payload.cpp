// Redirection of a tunnelled IPv4 packet: the copy turned around, handed to
// its protocol's handler, and the handler's action carried out. A packet to
// be tunnelled is never rewritten in place.
#include "redirect/payload.h"

#include "base/actions.h"
#include "base/debug.h"
#include "base/host.h"
#include "base/wire.h"
#include "fragment/fragment.h"
#include "proto_mini/adapter.h"
#include "proto_mini/packet_copy.h"
#include "redirect/tcp.h"
#include "redirect/udp.h"

ULONG FilterPayload(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG TotalLength, ULONG LinkHeaderLength,
                    ULONG IpHeaderLength) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  // Turned around, the copy travels back up as if received from the
  // destination; the ports are the handlers' to rewrite.
  PUCHAR ip = Frame + LinkHeaderLength;
  UCHAR mac[ETH_ADDRESS_LENGTH];
  RtlCopyMemory(mac, Frame + ETH_DST, ETH_ADDRESS_LENGTH);
  RtlCopyMemory(Frame + ETH_DST, Frame + ETH_SRC, ETH_ADDRESS_LENGTH);
  RtlCopyMemory(Frame + ETH_SRC, mac, ETH_ADDRESS_LENGTH);
  UCHAR address[4];
  RtlCopyMemory(address, ip + IP_DST, sizeof(address));
  RtlCopyMemory(ip + IP_DST, ip + IP_SRC, sizeof(address));
  RtlCopyMemory(ip + IP_SRC, address, sizeof(address));

  ULONG action;
  const UCHAR protocol = ip[IP_PROTOCOL];
  if (IpLaterFragment(ip) && protocol == PROTOCOL_UDP) {
    action = FragmentCheckPacket(Adapter, *Copy, TotalLength, ip);
  } else if (IpLaterFragment(ip) && protocol == PROTOCOL_TCP) {
    // No TCP header to rewrite: the original goes out.
    action = FilterActionPassthru;
  } else if (protocol == PROTOCOL_TCP) {
    action = FilterTcpPayload(Adapter, Copy, Frame, TotalLength, LinkHeaderLength, IpHeaderLength);
  } else if (protocol == PROTOCOL_UDP) {
    action = FilterUdpPayload(Adapter, Copy, Frame, TotalLength, LinkHeaderLength, IpHeaderLength);
  } else {
    action = FilterEncapsulate(Adapter, Copy, Frame, TotalLength, LinkHeaderLength, IpHeaderLength);
  }
  DBGPRINT(DBG_CLASSIFY, "%s: action %d\n", "FilterPayload", action);
  return action;
}

BOOLEAN FilterCarryOutAction(ADAPTER* Adapter, QZPACKET* Packet, QZPACKET* Copy, ULONG Action) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  switch (Action) {
    case FilterActionReject:
      ReleaseOwnFrame(Adapter, Copy);
      Adapter->RejectedCopies++;
      break;
    case FilterActionIndicate:
      // Releases the Lock for the host call; the copy is the host's from
      // here, Packet still ours (see the declaration).
      PacketRecvIndication(Adapter, Copy);
      Adapter->IndicatedCopies++;
      break;
    case FilterActionPassthru: {
      // The copy's completion stays as it is: the original goes out.
      auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(Copy));
      if (descriptor != NULL) {
        descriptor->HostBuffer = NULL;
        PushQueueAtTail(&Adapter->CoalesceFreeQueue, descriptor);
      }
      FreePacket(Copy, 1);
      Adapter->PassedCopies++;
      return FALSE;
    }
    case FilterActionQueued:
      // Held under the Lock, which the path has kept since the handler
      // returned: the copy is still there.
      Adapter->QueuedCopies++;
      if (AdapterFlagSet(Adapter, ADAPTER_WAN_UP)) PacketCompletionContext(Copy) = NULL;
      break;
    case FilterActionConsumed:
      Adapter->ConsumedCopies++;
      break;
    default:
      // Nobody took the copy: it goes back rather than being lost.
      DbgPrint("Invalid filter action returned: 0x%08X\n", Action);
      ReleaseOwnFrame(Adapter, Copy);
      break;
  }
  FreePacket(Packet, 1);
  return TRUE;
}

BOOLEAN FilterIpPacket(ADAPTER* Adapter, QZPACKET* Packet, ULONG TotalLength, PUCHAR IpHeader,
                       ULONG LinkHeaderLength, ULONG IpHeaderLength) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  const UCHAR protocol = IpHeader[IP_PROTOCOL];
  const BOOLEAN encapsulate = protocol != PROTOCOL_TCP && protocol != PROTOCOL_UDP && !IpLaterFragment(IpHeader);
  QZPACKET* copy = FilterCopyPacket(Adapter, Packet, TotalLength, LinkHeaderLength, FALSE, encapsulate, NULL);
  if (copy == NULL) {
    DbgPrint("%s#%d: FilterCopyPacket failed.\n", "FilterIpPacket", __LINE__);
    PacketCompletionContext(Packet) = NULL;
    FreePacket(Packet, 1);
    return TRUE;
  }
  PUCHAR frame = static_cast<COALESCE_DESC*>(PacketPluginContext(copy))->Buffer;
  const ULONG action = FilterPayload(Adapter, &copy, frame, TotalLength, LinkHeaderLength, IpHeaderLength);
  return FilterCarryOutAction(Adapter, Packet, copy, action);
}
