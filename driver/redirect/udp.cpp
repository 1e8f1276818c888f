// UDP redirection. A datagram that an application sends to a tunnelled D:d
// reaches the agent's proxy (listening on FilterPort of the local address)
// as if from AgentIpAddr and the record's ProxyPort; the proxy's datagrams
// to that port reach the application as if from D:d. The agent's own
// datagrams from its ControlPort are control messages, those from its
// TunnelPort carry packets back from the tunnel.
//
// The copy is already turned around: ip's source is D, its destination A;
// the ports are still a and d. Datagrams are never held: a record's pending
// mark only tells the table that the agent has not answered yet. GlobalLock
// is not taken here; the searches take it themselves.
#include "redirect/udp.h"

#include "base/actions.h"
#include "base/checksum.h"
#include "base/debug.h"
#include "base/dump.h"
#include "base/mac_block.h"
#include "base/wire.h"
#include "connection/control_message.h"
#include "connection/entry_table.h"
#include "fragment/fragment.h"
#include "proto_mini/adapter.h"
#include "redirect/copy_key.h"
#include "vyraim/control.h"

namespace {

const char kName[] = "FilterUdpPayload";

// Not a payload action: the datagram goes on to its checksums.
#define UDP_ROUTE_CONTINUE 0xFFFFFFFFu

// What the dump of a redirected datagram shows of its frame.
#define UDP_DUMP_LENGTH 50

// The datagram at hand. UdpDatagramRead checks the lengths once; after it
// the UDP header lies inside the frame and inside the IPv4 total length.
struct UDP_DATAGRAM {
  PUCHAR Frame;
  ULONG FrameLength;  // L
  ULONG IpHeaderLength;
  PUCHAR Ip;
  PUCHAR Udp;
  ULONG UdpLength;  // header and payload, from the IPv4 total length
};

BOOLEAN UdpDatagramRead(UDP_DATAGRAM* Datagram, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength,
                        ULONG IpHeaderLength) {
  const ULONG total = IpTotalHolding(Frame, FrameLength, LinkHeaderLength, IpHeaderLength, UDP_HEADER_LENGTH);
  if (total == 0) return FALSE;
  PUCHAR ip = Frame + LinkHeaderLength;
  Datagram->Frame = Frame;
  Datagram->FrameLength = FrameLength;
  Datagram->IpHeaderLength = IpHeaderLength;
  Datagram->Ip = ip;
  Datagram->Udp = ip + IpHeaderLength;
  Datagram->UdpLength = total - IpHeaderLength;
  return TRUE;
}


// From the proxy: a port of the agent's SIC range names a SIC record, any
// other port a connection's handle.
_Requires_lock_held_(Adapter->Lock)
ULONG UdpFromProxy(ADAPTER* Adapter, const UDP_DATAGRAM* Datagram, FILTER* Key) {
  const USHORT d = Swap16(Key->DstPort);
  if (d >= SIC_PORT_FIRST && d <= SIC_PORT_LAST) {
    Key->SIC_IP = Key->DstIpAddr;
    Key->SIC_PORT = Key->DstPort;
    Key->Flags = FILTER_SIC;
  } else {
    Key->Handle = Key->DstPort;
    Key->Flags = FILTER_MATCH_HANDLE;
  }
  FILTER* entry = FilterSearch(Adapter, Key);
  if (entry == NULL) {
    DbgPrint("%s:%d: No match on filtered port: SPORT=%d, DPORT=%d, Protocol=%d\n", kName, __LINE__,
             Swap16(Key->SrcPort), d, PROTOCOL_UDP);
    return FilterActionReject;
  }
  if (entry->Flags & FILTER_SIC) {
    WireWriteStored16(Datagram->Udp + UDP_DST_PORT, entry->DstPort);
    WireWriteStored16(Datagram->Udp + UDP_SRC_PORT, entry->SrcPort);
  } else {
    WireWriteStored16(Datagram->Udp + UDP_DST_PORT,
                      (entry->Flags & FILTER_ALT_PORT) ? entry->AltPort : entry->SrcPort);
    WireWriteStored16(Datagram->Udp + UDP_SRC_PORT, entry->DstPort);
  }
  WireWriteStored32(Datagram->Ip + IP_SRC, entry->DstIpAddr);
  Datagram->Ip[IP_TOS] = entry->ReturnTos;
  return UDP_ROUTE_CONTINUE;
}

// From an application: its record, made on the first datagram, names the
// port the proxy sees.
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
ULONG UdpFromApplication(ADAPTER* Adapter, const UDP_DATAGRAM* Datagram, FILTER* Key) {
  Key->Handle = Key->SrcPort;
  Key->Flags = FILTER_MATCH_TUPLE;
  FILTER* entry = FilterSearch(Adapter, Key);
  if (entry == NULL) {
    RedirectSaveMacs(Key, Datagram->Frame);
    Key->Flags = 0;
    entry = FilterAddEntry(Adapter, Key);
    if (entry == NULL) {
      DbgPrint("failed to add port filter\n");
      return FilterActionReject;
    }
  }
  const UCHAR tos = Datagram->Ip[IP_TOS];
  if (tos != entry->Tos) {
    entry->Tos = tos;
    FilterSendControlMessageUDP(Adapter, entry, CONTROL_QOS);
    // The message let go of the Lock: the table may have been cleared or the
    // slot reused meanwhile, so the record is looked for again.
    Key->Flags = FILTER_MATCH_TUPLE;
    entry = FilterSearch(Adapter, Key);
    if (entry == NULL) return FilterActionReject;
  }
  WireWriteStored16(Datagram->Udp + UDP_DST_PORT, LoadRelaxed(MacBlock.FilterPort));
  WireWriteStored16(Datagram->Udp + UDP_SRC_PORT, entry->ProxyPort);
  ULONG source = LoadRelaxed(MacBlock.AgentIpAddr);
  const ULONG forced = LoadRelaxed(MacBlock.IPSourceForce);
  if (forced != 0) {
    DBGPRINT(DBG_WARN, "FilterUDPPacket: Changing source IP from %x to %x\n", source, forced);
    source = forced;
  }
  WireWriteStored32(Datagram->Ip + IP_SRC, source);
  return UDP_ROUTE_CONTINUE;
}

// Checksums and the datagram handed up; a first fragment waits in the
// fragment table for the rest, whose bytes its UDP checksum also covers.
_Requires_lock_held_(Adapter->Lock)
ULONG UdpFinish(ADAPTER* Adapter, QZPACKET* Copy, const UDP_DATAGRAM* Datagram) {
  ComputeChecksum(Datagram->Ip, Datagram->Ip + IP_CHECKSUM, NULL, Datagram->IpHeaderLength);
  if (WireRead16(Datagram->Ip + IP_FRAGMENT) & IP_MORE_FRAGMENTS) {
    return FragmentCheckPacket(Adapter, Copy, Datagram->FrameLength, Datagram->Ip);
  }
  UCHAR pseudo[PSEUDO_HEADER_LENGTH];
  BuildPseudoHeader(pseudo, WireStored32(Datagram->Ip + IP_SRC), WireStored32(Datagram->Ip + IP_DST), PROTOCOL_UDP,
                    static_cast<USHORT>(Datagram->UdpLength));
  if (ComputeChecksum(Datagram->Udp, Datagram->Udp + UDP_CHECKSUM, pseudo, Datagram->UdpLength) == 0) {
    // 0 would say that no checksum was computed.
    const USHORT none = 0xFFFF;
    WireWriteStored16(Datagram->Udp + UDP_CHECKSUM, none);
  }
  DumpPacket("Dumping redirected UDP packet\n", Datagram->Frame,
             Datagram->FrameLength < UDP_DUMP_LENGTH ? Datagram->FrameLength : UDP_DUMP_LENGTH);
  return FilterActionIndicate;
}

}  // namespace

ULONG FilterUdpPayload(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength,
                       ULONG IpHeaderLength) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  // A later fragment holds no UDP header, whatever its first bytes look
  // like: it waits in the fragment table with its datagram.
  if (LinkHeaderLength <= FrameLength && FrameLength - LinkHeaderLength >= IP_HEADER_LENGTH &&
      IpLaterFragment(Frame + LinkHeaderLength)) {
    return FragmentCheckPacket(Adapter, *Copy, FrameLength, Frame + LinkHeaderLength);
  }
  // The ports are read only when the frame holds them; the control channel
  // and the tunnel check the rest of the datagram themselves.
  const ULONG udpOffset = LinkHeaderLength + IpHeaderLength;
  if (udpOffset < FrameLength && FrameLength - udpOffset >= UDP_HEADER_LENGTH) {
    const USHORT sourcePort = WireStored16(Frame + udpOffset + UDP_SRC_PORT);
    if (sourcePort == LoadRelaxed(MacBlock.ControlPort)) {
      return FilterReceiveControlMessage(Adapter, Frame, FrameLength, LinkHeaderLength, IpHeaderLength);
    }
    if (sourcePort == LoadRelaxed(MacBlock.TunnelPort)) {
      return FilterDecapsulate(Adapter, Copy, Frame, FrameLength, LinkHeaderLength);
    }
  }
  UDP_DATAGRAM datagram;
  if (!UdpDatagramRead(&datagram, Frame, FrameLength, LinkHeaderLength, IpHeaderLength)) {
    DbgPrint("%s: malformed UDP datagram of %d bytes dropped\n", kName, FrameLength);
    return FilterActionReject;
  }
  FILTER key;
  RedirectBuildKey(&key, PROTOCOL_UDP, datagram.Ip, datagram.Udp);
  const ULONG route = key.SrcPort == LoadRelaxed(MacBlock.FilterPort) ? UdpFromProxy(Adapter, &datagram, &key)
                                                                      : UdpFromApplication(Adapter, &datagram, &key);
  if (route != UDP_ROUTE_CONTINUE) return route;
  return UdpFinish(Adapter, *Copy, &datagram);
}
