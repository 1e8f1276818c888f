// Frame parsing: the link-layer headers down to IPv4, the transport ports,
// and carrying out the classifier's verdict. Headers are read in place.
#include "filter/filter_packet.h"

#include <cstring>

#include "filter/classify.h"
#include "arp/arp_filter.h"
#include "filter/proxy_status.h"
#include "base/host.h"
#include "base/debug.h"
#include "proto_mini/adapter.h"
#include "redirect/copy.h"

#define ETHERNET_HEADER_LENGTH 14
#define SNAP_HEADER_LENGTH 8
#define ETHERNET_II_THRESHOLD 1514  // not the 1536 of the standard
#define PPPOE_HEADER_LENGTH 6
#define PPP_HEADER_LENGTH 2
#define VLAN_TAG_LENGTH 4
#define IPV4_HEADER_LENGTH 20
#define IPV6_HEADER_LENGTH 40

#define ETHERTYPE_IPV4 0x0800
#define ETHERTYPE_ARP 0x0806
#define ETHERTYPE_VLAN 0x8100
#define ETHERTYPE_IPV6 0x86DD
#define ETHERTYPE_PPPOE_SESSION 0x8864
#define PPP_PROTOCOL_IPV4 0x0021

#define PROTOCOL_ICMP 1
#define PROTOCOL_TCP 6
#define PROTOCOL_UDP 17

namespace {

const char kName[] = "FilterPacket";

USHORT ReadBigEndian16(const UCHAR* Bytes) { return static_cast<USHORT>(Bytes[0] << 8 | Bytes[1]); }
USHORT ReadStored16(const UCHAR* Bytes) {
  USHORT value;
  std::memcpy(&value, Bytes, sizeof(value));
  return value;
}

VOID Drop(ADAPTER* Adapter, QZPACKET* Packet) {
  PacketCompletionContext(Packet) = NULL;
  FreePacket(Packet, 1);
  InterlockedIncrement(&Adapter->RejectedPackets);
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
  const UCHAR next = header[6];
  if (next != PROTOCOL_TCP && next != PROTOCOL_UDP) return FALSE;
  if (Cursor->Remaining < 4) return FALSE;
  const USHORT port = ReadBigEndian16(header + 42);
  if (port != 53 && port != 137) return FALSE;
  DBGPRINT(DBG_FILTER, "FilterActionReject IPv6 DNS packet");
  Drop(Adapter, Packet);
  return TRUE;
}

// The ports by protocol, from the transport header after the IPv4 header.
BOOLEAN ReadPorts(HEADER_CURSOR* Cursor, const UCHAR* IpHeader, PUSHORT SourcePort, PUSHORT DestPort) {
  *SourcePort = 0;
  *DestPort = 0;
  switch (IpHeader[9]) {
    case PROTOCOL_ICMP: {
      PUCHAR icmp = CursorRead(Cursor, 4);
      if (icmp == NULL) {
        DbgPrint("Bogus ICMP packet!\n");
        return FALSE;
      }
      // The type, as a port in network order: an echo request is port 8.
      const UCHAR type[2] = {0, icmp[0]};
      *SourcePort = *DestPort = ReadStored16(type);
      return TRUE;
    }
    case PROTOCOL_TCP: {
      PUCHAR tcp = CursorRead(Cursor, 20);
      if (tcp == NULL) {
        DbgPrint("Bogus TCP packet -- no TCP header!\n");
        return FALSE;
      }
      *SourcePort = ReadStored16(tcp);
      *DestPort = ReadStored16(tcp + 2);
      return TRUE;
    }
    case PROTOCOL_UDP: {
      PUCHAR udp = CursorRead(Cursor, 8);
      if (udp != NULL) {
        *SourcePort = ReadStored16(udp);
        *DestPort = ReadStored16(udp + 2);
        return TRUE;
      }
      // A later fragment carries no UDP header.
      if ((ReadBigEndian16(IpHeader + 6) & 0x1FFF) != 0) return TRUE;
      DbgPrint("Bogus UDP packet -- no UDP header!\n");
      return FALSE;
    }
    default:
      return TRUE;
  }
}

}  // namespace

BOOLEAN FilterPacket(ADAPTER* Adapter, QZPACKET* Packet) {
  ULONG totalLength = 0;
  QZFRAGMENT* first = NULL;
  QueryPacket(Packet, &totalLength, &first);
  HEADER_CURSOR cursor;
  CursorStart(&cursor, first);

  PUCHAR ethernet = CursorRead(&cursor, ETHERNET_HEADER_LENGTH);
  if (ethernet == NULL) {
    DbgPrint("%s: No Mac header!\n", kName);
    return FALSE;
  }
  USHORT type = ReadBigEndian16(ethernet + 12);
  ULONG linkLength = ETHERNET_HEADER_LENGTH;
  if (type >= ETHERNET_II_THRESHOLD) {
    DBGPRINT(DBG_WARN, "%s: Handling an Ethernet II large packet.\n", kName);
  } else {
    // An 802.3 length: the type is in the LLC/SNAP header.
    PUCHAR snap = CursorRead(&cursor, SNAP_HEADER_LENGTH);
    if (snap == NULL) {
      DbgPrint("%s: Failed to get full MAC!\n", kName);
      return FALSE;
    }
    type = ReadBigEndian16(snap + 6);
    linkLength += SNAP_HEADER_LENGTH;
  }

  if (type == ETHERTYPE_PPPOE_SESSION) {
    PUCHAR pppoe = CursorRead(&cursor, PPPOE_HEADER_LENGTH);
    if (pppoe == NULL) {
      DbgPrint("%s: Failed to get PPPOE header\n", kName);
      return FALSE;
    }
    if (pppoe[0] != 0x11 || pppoe[1] != 0) {
      DbgPrint("%s: Bad PPPOE version.\n", kName);
      return FALSE;
    }
    PUCHAR ppp = CursorRead(&cursor, PPP_HEADER_LENGTH);
    if (ppp == NULL) {
      DbgPrint("%s: Failed to get PPP header\n", kName);
      return FALSE;
    }
    if (ReadBigEndian16(ppp) != PPP_PROTOCOL_IPV4) {
      DbgPrint("%s: Bad PPP header\n", kName);
      return FALSE;
    }
    linkLength += PPPOE_HEADER_LENGTH + PPP_HEADER_LENGTH;
    type = ETHERTYPE_IPV4;
  } else if (type == ETHERTYPE_VLAN) {
    // One tag only; PPPoE inside a tag is not looked for.
    PUCHAR tag = CursorRead(&cursor, VLAN_TAG_LENGTH);
    if (tag == NULL) {
      DbgPrint("%s: Failed to get VLAN header.\n", kName);
      return FALSE;
    }
    type = ReadBigEndian16(tag + 2);
    linkLength += VLAN_TAG_LENGTH;
  }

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

  PUCHAR ip = CursorRead(&cursor, IPV4_HEADER_LENGTH);
  const ULONG ipHeaderLength = ip != NULL ? static_cast<ULONG>(ip[0] & 0x0F) * 4 : 0;
  if (ip == NULL || (ipHeaderLength > IPV4_HEADER_LENGTH &&
                     CursorRead(&cursor, ipHeaderLength - IPV4_HEADER_LENGTH) == NULL)) {
    DbgPrint("%s: Failed to get IP header\n", kName);
    return FALSE;
  }
  ULONG source;
  ULONG destination;
  std::memcpy(&source, ip + 12, sizeof(source));
  std::memcpy(&destination, ip + 16, sizeof(destination));
  if (source != Adapter->IpAddr) {
    AdapterSetFlags(Adapter, ADAPTER_HAS_IP);
    Adapter->IpAddr = source;
  }
  const UCHAR protocol = ip[9];
  DBGPRINT(DBG_FILTER, "IP Daddr = 0x%.8X, Saddr = 0x%.8x, Protocol = 0x%.8X\n", destination, source,
           static_cast<ULONG>(protocol));

  USHORT sourcePort;
  USHORT destPort;
  if (!ReadPorts(&cursor, ip, &sourcePort, &destPort)) return FALSE;

  const ULONG verdict = FilterCheckPacket(Adapter, ip, sourcePort, destPort);
  const ULONG hostDest = __builtin_bswap16(destPort);
  const ULONG hostSource = __builtin_bswap16(sourcePort);
  const PVOID original = PacketOriginalPacket(Packet);
  switch (verdict) {
    case FilterActionReject:
      DBGPRINT(DBG_FILTER, "FilterActionReject pkt 0x%p for protocol %08X:dport (0x%08X), sport (0x%08X)\n", original,
               static_cast<ULONG>(protocol), hostDest, hostSource);
      Drop(Adapter, Packet);
      return TRUE;
    case FilterActionProcess:
      DBGPRINT(DBG_FILTER, "FilterActionProcess pkt 0x%p for protocol %08X:dport (0x%08X), sport (0x%08X)\n", original,
               static_cast<ULONG>(protocol), hostDest, hostSource);
      InterlockedIncrement(&Adapter->ProcessedPackets);
      return FilterIpPacket(Adapter, Packet, totalLength, ip, linkLength, ipHeaderLength);
    case FilterActionPassthru:
      DBGPRINT(DBG_FILTER, "FilterActionPassthru pkt 0x%p for protocol %08X:dport (0x%08X), sport (0x%08X)\n", original,
               static_cast<ULONG>(protocol), hostDest, hostSource);
      InterlockedIncrement(&Adapter->PassedPackets);
      return FALSE;
    default:
      return FALSE;
  }
}
