// Frame parsing: the link-layer headers down to IPv4, the transport ports,
// and carrying out the classifier's verdict. Headers are read in place.
// Three seams: the link layer (where ARP leaves for its filter), the IPv4
// header, and the verdict (where redirection takes tunnelled packets).
#include "filter/filter_packet.h"

#include "filter/arp_filter.h"
#include "base/debug.h"
#include "base/host.h"
#include "base/wire.h"
#include "filter/classify.h"
#include "filter/proxy_status.h"
#include "proto_mini/adapter.h"
#include "redirect/payload.h"

#define DNS_PORT 53
#define NETBIOS_NAME_PORT 137

namespace {

const char kName[] = "FilterPacket";

VOID Drop(ADAPTER* Adapter, QZPACKET* Packet) {
  PacketCompletionContext(Packet) = NULL;
  FreePacket(Packet, 1);
  InterlockedIncrement(&Adapter->RejectedPackets);
}

// The link layer: Ethernet II or 802.3 with LLC/SNAP, then one PPPoE session
// header or one VLAN tag. On return the cursor stands after the link header;
// FALSE (with its message printed) for a frame whose link header is
// incomplete or unsupported.
BOOLEAN FilterLinkHeader(HEADER_CURSOR* Cursor, PUSHORT Type, PULONG LinkLength) {
  PUCHAR ethernet = CursorRead(Cursor, ETH_HEADER_LENGTH);
  if (ethernet == NULL) {
    DbgPrint("%s: No Mac header!\n", kName);
    return FALSE;
  }
  USHORT type = WireRead16(ethernet + ETH_TYPE);
  ULONG linkLength = ETH_HEADER_LENGTH;
  if (type >= ETH_II_THRESHOLD) {
    DBGPRINT(DBG_WARN, "%s: Handling an Ethernet II large packet.\n", kName);
  } else {
    // An 802.3 length: the type is in the LLC/SNAP header.
    PUCHAR snap = CursorRead(Cursor, SNAP_HEADER_LENGTH);
    if (snap == NULL) {
      DbgPrint("%s: Failed to get full MAC!\n", kName);
      return FALSE;
    }
    type = WireRead16(snap + SNAP_TYPE);
    linkLength += SNAP_HEADER_LENGTH;
  }

  if (type == ETHERTYPE_PPPOE_SESSION) {
    PUCHAR pppoe = CursorRead(Cursor, PPPOE_HEADER_LENGTH);
    if (pppoe == NULL) {
      DbgPrint("%s: Failed to get PPPOE header\n", kName);
      return FALSE;
    }
    if (pppoe[PPPOE_VERSION_TYPE] != PPPOE_VERSION_TYPE_SESSION || pppoe[PPPOE_CODE] != 0) {
      DbgPrint("%s: Bad PPPOE version.\n", kName);
      return FALSE;
    }
    PUCHAR ppp = CursorRead(Cursor, PPP_HEADER_LENGTH);
    if (ppp == NULL) {
      DbgPrint("%s: Failed to get PPP header\n", kName);
      return FALSE;
    }
    if (WireRead16(ppp + PPP_PROTOCOL) != PPP_PROTOCOL_IPV4) {
      DbgPrint("%s: Bad PPP header\n", kName);
      return FALSE;
    }
    linkLength += PPPOE_HEADER_LENGTH + PPP_HEADER_LENGTH;
    type = ETHERTYPE_IPV4;
  } else if (type == ETHERTYPE_VLAN) {
    // One tag only; PPPoE inside a tag is not looked for.
    PUCHAR tag = CursorRead(Cursor, VLAN_TAG_LENGTH);
    if (tag == NULL) {
      DbgPrint("%s: Failed to get VLAN header.\n", kName);
      return FALSE;
    }
    type = WireRead16(tag + VLAN_TYPE);
    linkLength += VLAN_TAG_LENGTH;
  }
  *Type = type;
  *LinkLength = linkLength;
  return TRUE;
}

// IPv6 frames are looked at only to drop DNS queries while the agent is
// alive; the transport header must follow the fixed header in its buffer.
BOOLEAN FilterIpv6Packet(ADAPTER* Adapter, QZPACKET* Packet, HEADER_CURSOR* Cursor) {
  PUCHAR header = CursorRead(Cursor, IPV6_HEADER_LENGTH);
  if (header == NULL) {
    DbgPrint("%s: Failed to get IP v6 header\n", kName);
    return FALSE;
  }
  if (LoadRelaxed(IPv6DnsDrop) == 0) return FALSE;
  if (!FilterCheckProxyStatus()) return FALSE;
  const UCHAR next = header[IPV6_NEXT_HEADER];
  if (next != PROTOCOL_TCP && next != PROTOCOL_UDP) return FALSE;
  // TCP and UDP put the destination port at the same place.
  if (Cursor->Remaining < UDP_DST_PORT + 2) return FALSE;
  const USHORT port = WireRead16(header + IPV6_HEADER_LENGTH + UDP_DST_PORT);
  if (port != DNS_PORT && port != NETBIOS_NAME_PORT) return FALSE;
  DBGPRINT(DBG_FILTER, "FilterActionReject IPv6 DNS packet");
  Drop(Adapter, Packet);
  return TRUE;
}

// The IPv4 header with its options, which must lie in one buffer; the
// adapter's address follows the source of what its stack sends. None (with
// its message printed) when the header is not all there, or when its
// lengths cannot be: a header length below 20 bytes, a total length below
// the header's or beyond the frame. *Datagram is the frame cut at the IPv4
// total length: trailing padding is no part of what is redirected.
PUCHAR FilterIpv4Header(ADAPTER* Adapter, HEADER_CURSOR* Cursor, ULONG FrameLength, ULONG LinkLength,
                        PULONG IpHeaderLength, PULONG Datagram) {
  PUCHAR ip = CursorRead(Cursor, IP_HEADER_LENGTH);
  const ULONG ipHeaderLength = ip != NULL ? IpHeaderBytes(ip) : 0;
  const ULONG ipTotalLength = ip != NULL ? WireRead16(ip + IP_TOTAL_LENGTH) : 0;
  if (ip == NULL || ipHeaderLength < IP_HEADER_LENGTH || ipTotalLength < ipHeaderLength ||
      LinkLength + ipTotalLength > FrameLength ||
      (ipHeaderLength > IP_HEADER_LENGTH && CursorRead(Cursor, ipHeaderLength - IP_HEADER_LENGTH) == NULL)) {
    DbgPrint("%s: Failed to get IP header\n", kName);
    return NULL;
  }
  const ULONG source = WireStored32(ip + IP_SRC);
  if (source != Adapter->IpAddr) {
    AdapterSetFlags(Adapter, ADAPTER_HAS_IP);
    Adapter->IpAddr = source;
  }
  DBGPRINT(DBG_FILTER, "IP Daddr = 0x%.8X, Saddr = 0x%.8x, Protocol = 0x%.8X\n", WireStored32(ip + IP_DST), source,
           static_cast<ULONG>(ip[IP_PROTOCOL]));
  *IpHeaderLength = ipHeaderLength;
  *Datagram = LinkLength + ipTotalLength;
  return ip;
}

// A transport header of Length bytes within the Transport bytes that the
// IPv4 total length gives the datagram after its header.
PUCHAR TransportRead(HEADER_CURSOR* Cursor, ULONG Transport, ULONG Length) {
  return Transport >= Length ? CursorRead(Cursor, Length) : NULL;
}

// The ports by protocol, from the transport header after the IPv4 header.
// A header that the IPv4 total length leaves out is missing, even when
// padding after the datagram would hold it.
BOOLEAN ReadPorts(HEADER_CURSOR* Cursor, const UCHAR* IpHeader, ULONG IpHeaderLength, PUSHORT SourcePort,
                  PUSHORT DestPort) {
  *SourcePort = 0;
  *DestPort = 0;
  // A later fragment carries no transport header, whatever its protocol:
  // its first bytes are payload and must not pass for ports or a type.
  if (IpLaterFragment(IpHeader)) return TRUE;
  const ULONG transport = WireRead16(IpHeader + IP_TOTAL_LENGTH) - IpHeaderLength;
  switch (IpHeader[IP_PROTOCOL]) {
    case PROTOCOL_ICMP: {
      PUCHAR icmp = TransportRead(Cursor, transport, ICMP_CLASSIFY_LENGTH);
      if (icmp == NULL) {
        DbgPrint("Bogus ICMP packet!\n");
        return FALSE;
      }
      // The type, as a port in network order: an echo request is port 8.
      const UCHAR type[2] = {0, icmp[ICMP_TYPE]};
      *SourcePort = *DestPort = WireStored16(type);
      return TRUE;
    }
    case PROTOCOL_TCP: {
      PUCHAR tcp = TransportRead(Cursor, transport, TCP_HEADER_LENGTH);
      if (tcp == NULL) {
        DbgPrint("Bogus TCP packet -- no TCP header!\n");
        return FALSE;
      }
      *SourcePort = WireStored16(tcp + TCP_SRC_PORT);
      *DestPort = WireStored16(tcp + TCP_DST_PORT);
      return TRUE;
    }
    case PROTOCOL_UDP: {
      PUCHAR udp = TransportRead(Cursor, transport, UDP_HEADER_LENGTH);
      if (udp != NULL) {
        *SourcePort = WireStored16(udp + UDP_SRC_PORT);
        *DestPort = WireStored16(udp + UDP_DST_PORT);
        return TRUE;
      }
      DbgPrint("Bogus UDP packet -- no UDP header!\n");
      return FALSE;
    }
    default:
      return TRUE;
  }
}

// Carries out the verdict: a rejected frame is dropped, a tunnelled one goes
// to redirection, a passed one is left to the caller.
BOOLEAN FilterApplyVerdict(ADAPTER* Adapter, QZPACKET* Packet, ULONG Verdict, ULONG TotalLength, PUCHAR Ip,
                           ULONG LinkLength, ULONG IpHeaderLength, USHORT SourcePort, USHORT DestPort) {
  const ULONG protocol = Ip[IP_PROTOCOL];
  const ULONG hostDest = Swap16(DestPort);
  const ULONG hostSource = Swap16(SourcePort);
  const PVOID original = PacketOriginalPacket(Packet);
  switch (Verdict) {
    case FilterActionReject:
      DBGPRINT(DBG_FILTER, "FilterActionReject pkt 0x%p for protocol %08X:dport (0x%08X), sport (0x%08X)\n", original,
               protocol, hostDest, hostSource);
      Drop(Adapter, Packet);
      return TRUE;
    case FilterActionProcess:
      DBGPRINT(DBG_FILTER, "FilterActionProcess pkt 0x%p for protocol %08X:dport (0x%08X), sport (0x%08X)\n", original,
               protocol, hostDest, hostSource);
      InterlockedIncrement(&Adapter->ProcessedPackets);
      return FilterIpPacket(Adapter, Packet, TotalLength, Ip, LinkLength, IpHeaderLength);
    case FilterActionPassthru:
      DBGPRINT(DBG_FILTER, "FilterActionPassthru pkt 0x%p for protocol %08X:dport (0x%08X), sport (0x%08X)\n", original,
               protocol, hostDest, hostSource);
      InterlockedIncrement(&Adapter->PassedPackets);
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

BOOLEAN FilterPacket(ADAPTER* Adapter, QZPACKET* Packet) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  ULONG totalLength = 0;
  QZFRAGMENT* first = NULL;
  QueryPacket(Packet, &totalLength, &first);
  HEADER_CURSOR cursor;
  CursorStart(&cursor, first);

  USHORT type = 0;
  ULONG linkLength = 0;
  if (!FilterLinkHeader(&cursor, &type, &linkLength)) return FALSE;
  switch (type) {
    case ETHERTYPE_IPV4:
      break;
    case ETHERTYPE_ARP:
      return FilterArpPacket(Adapter, Packet, totalLength, cursor.Buffer, cursor.Position, cursor.Remaining,
                             linkLength, 0);
    case ETHERTYPE_IPV6:
      return FilterIpv6Packet(Adapter, Packet, &cursor);
    default:
      DBGPRINT(DBG_FILTER, "Unsupported Packet Type = 0x%04X\n", type);
      return FALSE;
  }

  ULONG ipHeaderLength = 0;
  ULONG datagram = 0;
  PUCHAR ip = FilterIpv4Header(Adapter, &cursor, totalLength, linkLength, &ipHeaderLength, &datagram);
  if (ip == NULL) return FALSE;
  USHORT sourcePort;
  USHORT destPort;
  if (!ReadPorts(&cursor, ip, ipHeaderLength, &sourcePort, &destPort)) return FALSE;

  const ULONG verdict = FilterCheckPacket(Adapter, ip, sourcePort, destPort);
  return FilterApplyVerdict(Adapter, Packet, verdict, datagram, ip, linkLength, ipHeaderLength, sourcePort,
                            destPort);
}
