// The control channel: messages to the agent are frames of the plug-in's
// own indicated to the local stack as if the agent had sent them from its
// ControlPort; the agent's own messages arrive as sent datagrams from that
// port, are acted on here and dropped.
#include "connection/control_message.h"

#include "arp/arp_probe.h"
#include "base/actions.h"
#include "base/checksum.h"
#include "base/debug.h"
#include "base/dump.h"
#include "base/host.h"
#include "base/wire.h"
#include "connection/heartbeat.h"
#include "connection/tcp_reset.h"
#include "proto_mini/adapter.h"

// The frame of a message to the agent: Ethernet, IPv4 without options, UDP,
// then the message.
#define CONTROL_FRAME_LENGTH 120
#define CONTROL_IP_OFFSET ETH_HEADER_LENGTH
#define CONTROL_UDP_OFFSET (CONTROL_IP_OFFSET + IP_HEADER_LENGTH)
#define CONTROL_BODY_OFFSET (CONTROL_UDP_OFFSET + UDP_HEADER_LENGTH)
#define CONTROL_UDP_LENGTH (UDP_HEADER_LENGTH + CONTROL_MESSAGE_LENGTH)
#define CONTROL_IP_TOTAL_LENGTH (IP_HEADER_LENGTH + CONTROL_UDP_LENGTH)
#define CONTROL_TTL 60
// What the frame's dump shows of it.
#define CONTROL_DUMP_LENGTH 96
static_assert(CONTROL_BODY_OFFSET + CONTROL_MESSAGE_LENGTH == CONTROL_FRAME_LENGTH);
static_assert(CONTROL_IP_TOTAL_LENGTH == 106 && CONTROL_UDP_LENGTH == 86);

// At most this many option bytes are listed, whatever the length says.
#define DUMP_OPTIONS_LIMIT 200

namespace {

const char kSendName[] = "FilterSendControlMessageUDP";
const char kReceiveName[] = "FilterReceiveControlMessage";

// A value kept as stored (network order) goes into the frame as it is.

PVOID& PacketNext(QZPACKET* Packet) { return HostField<PVOID>(Packet, QzLayoutNextPacket); }

BOOLEAN LinkIsDown(const ADAPTER* Adapter) {
  return Adapter->LinkStatus == static_cast<ULONG>(NDIS_STATUS_MEDIA_DISCONNECT) ||
         Adapter->LinkStatus == static_cast<ULONG>(NDIS_STATUS_WAN_LINE_DOWN);
}

// The body of a message about Record (or none), in host order as the agent
// reads it. A type-0 message takes the record's saved options with it, once.
_Requires_lock_held_(Adapter->Lock)
VOID FillBody(CONTROL_MESSAGE* Body, ADAPTER* Adapter, FILTER* Record, USHORT Type) {
  Body->Type = Type;
  if (Record == NULL) return;
  Body->Protocol = Record->Protocol;
  Body->AddrA = Swap32(Adapter->IpAddr);
  Body->AddrB = Swap32(Record->DstIpAddr);
  Body->Handle = Swap16(Record->ProxyPort);
  Body->DstPort = Swap16(Record->DstPort);
  Body->SrcPort = Swap16(Record->SrcPort);
  if (Type == CONTROL_NEW_ENTRY) {
    if (Record->TcpOptionsLen != 0) {
      static_assert(sizeof(Body->Options) == sizeof(Record->TcpOptions));
      Body->OptionsLen = Record->TcpOptionsLen;
      RtlCopyMemory(Body->Options, Record->TcpOptions, sizeof(Body->Options));
    }
    Record->TcpOptionsLen = 0;
    RtlZeroMemory(Record->TcpOptions, sizeof(Record->TcpOptions));
  } else if (Type == CONTROL_QOS) {
    Body->Extra = Record->Tos;
  }
}

// Ethernet, IPv4 (with its checksum, over the source chosen last), UDP
// without its checksum, and the body with the driver key.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_held_(GlobalLock)
VOID FillFrame(PUCHAR Frame, ADAPTER* Adapter, FILTER* Record, USHORT Type) {
  RtlZeroMemory(Frame + CONTROL_IP_OFFSET, CONTROL_FRAME_LENGTH - CONTROL_IP_OFFSET);
  RtlCopyMemory(Frame + ETH_DST, Record != NULL ? Record->LocalMac : Adapter->MacAddress, ETH_ADDRESS_LENGTH);
  RtlCopyMemory(Frame + ETH_SRC, MacBlock.AgentMacAddr, ETH_ADDRESS_LENGTH);
  WireWrite16(Frame + ETH_TYPE, ETHERTYPE_IPV4);

  CONTROL_MESSAGE body = {};
  FillBody(&body, Adapter, Record, Type);
  RtlCopyMemory(body.Key, MacBlock.DriverKey, sizeof(body.Key));
  RtlCopyMemory(Frame + CONTROL_BODY_OFFSET, &body, sizeof(body));

  PUCHAR ip = Frame + CONTROL_IP_OFFSET;
  ip[IP_VERSION_LENGTH] = 0x45;
  WireWrite16(ip + IP_TOTAL_LENGTH, CONTROL_IP_TOTAL_LENGTH);
  WireWrite16(ip + IP_ID, NextIpIdent());
  ip[IP_TTL] = CONTROL_TTL;
  ip[IP_PROTOCOL] = PROTOCOL_UDP;
  WireWriteStored32(ip + IP_DST, Adapter->IpAddr);

  PUCHAR udp = Frame + CONTROL_UDP_OFFSET;
  WireWriteStored16(udp + UDP_SRC_PORT, MacBlock.ControlPort);
  BOOLEAN toProxy = Record != NULL && Record->Protocol == PROTOCOL_UDP;
  WireWriteStored16(udp + UDP_DST_PORT, toProxy ? MacBlock.FilterPort : MacBlock.ControlPort);
  WireWrite16(udp + UDP_LENGTH, CONTROL_UDP_LENGTH);

  ULONG source = MacBlock.AgentIpAddr;
  if (MacBlock.IPSourceForce != 0) {
    DBGPRINT(DBG_WARN, "Control Message: Changing source IP from %x to %x\n", source, MacBlock.IPSourceForce);
    source = MacBlock.IPSourceForce;
  }
  WireWriteStored32(ip + IP_SRC, source);
  ComputeChecksum(ip, ip + IP_CHECKSUM, NULL, IP_HEADER_LENGTH);
}

VOID DumpOptionBytes(PCSTR Label, const UCHAR* Bytes, ULONG Length, ULONG Held) {
  if (!(DebugFlags() & DBG_FILTER)) return;
  DbgPrint("%s: Length=%d:", Label, Length);
  ULONG left = Length;
  if (left > Held) left = Held;
  if (left > DUMP_OPTIONS_LIMIT) left = DUMP_OPTIONS_LIMIT;
  const UCHAR* at = Bytes;
  for (; left >= 4; left -= 4, at += 4) DbgPrint(" %2.2X %2.2X %2.2X %2.2X", at[0], at[1], at[2], at[3]);
  for (; left > 0; left--, at++) DbgPrint(" %2.2X", at[0]);
}

// The frame must hold the IPv4 header, the UDP header and the whole body,
// and its own length fields must say the same: nothing past the frame is
// read, and a datagram cut short is never taken for a message.
BOOLEAN WellFormed(const UCHAR* Frame, ULONG TotalLength, ULONG IpOffset, ULONG IpHeaderLength) {
  if (IpOffset < ETH_HEADER_LENGTH || IpOffset > TotalLength || IpHeaderLength < IP_HEADER_LENGTH ||
      IpHeaderLength > TotalLength - IpOffset ||
      TotalLength - IpOffset - IpHeaderLength < CONTROL_UDP_LENGTH) {
    DbgPrint("Control message too short: frame %u bytes, IPv4 header %u bytes at %u\n", TotalLength,
             IpHeaderLength, IpOffset);
    return FALSE;
  }
  const UCHAR* ip = Frame + IpOffset;
  const ULONG ipLength = WireRead16(ip + IP_TOTAL_LENGTH);
  const ULONG udpLength = WireRead16(ip + IpHeaderLength + UDP_LENGTH);
  if (ipLength > TotalLength - IpOffset || ipLength < IpHeaderLength + CONTROL_UDP_LENGTH ||
      udpLength != ipLength - IpHeaderLength) {
    DbgPrint("Control message lengths disagree: frame %u bytes, IPv4 length %u, UDP length %u\n", TotalLength,
             ipLength, udpLength);
    return FALSE;
  }
  return TRUE;
}

// All four words are compared whatever the first says, so that the time
// taken tells nothing of where a guessed key goes wrong.
_Requires_lock_held_(GlobalLock)
BOOLEAN KeyMatches(const UCHAR* Key) {
  ULONG received[4];
  ULONG expected[4];
  static_assert(sizeof(received) == VYRAIM_DRIVER_KEY_LENGTH);
  RtlCopyMemory(received, Key, sizeof(received));
  RtlCopyMemory(expected, MacBlock.DriverKey, sizeof(expected));
  ULONG difference = 0;
  for (int i = 0; i < 4; i++) difference |= received[i] ^ expected[i];
  return difference == 0;
}

VOID NoMatch(const CONTROL_MESSAGE& Message, int Line) {
  DbgPrint("%s:%d: No match on filtered port: SPORT=%d, DPORT=%d, Protocol=%d\n", kReceiveName, Line,
           Message.Handle, Message.DstPort, Message.Protocol);
}

// The search key of step one for every type: the record the agent means,
// by its handle, with the addresses and ports a new record would take.
VOID BuildKey(FILTER* Key, const CONTROL_MESSAGE& Message, const UCHAR* Frame) {
  RtlZeroMemory(Key, sizeof(*Key));
  Key->Protocol = Message.Protocol;
  Key->EntryProtocol = Message.Protocol;
  Key->Handle = Swap16(Message.Handle);
  Key->SrcPort = Swap16(Message.Handle);
  Key->DstPort = Swap16(Message.DstPort);
  Key->SrcIpAddr = Swap32(Message.AddrB);
  Key->DstIpAddr = Swap32(Message.AddrA);
  // The copy is turned around: these are the agent's datagram's destination
  // and source.
  RtlCopyMemory(Key->RemoteMac, Frame + ETH_SRC, ETH_ADDRESS_LENGTH);
  RtlCopyMemory(Key->LocalMac, Frame + ETH_DST, ETH_ADDRESS_LENGTH);
  Key->Flags = FILTER_MATCH_HANDLE;
}

// Type 2: the record's options as the agent gives them, no longer pending,
// and its held packets up the stack in the order they were held.
_Requires_lock_held_(Adapter->Lock)
VOID PortMatched(ADAPTER* Adapter, FILTER* Record, const CONTROL_MESSAGE& Message) {
  RtlZeroMemory(Record->TcpOptions, sizeof(Record->TcpOptions));
  Record->TcpOptionsLen = 0;
  if ((Message.Extra & CONTROL_EXTRA_TCP_OPTIONS) && Message.OptionsLen > 0) {
    DBGPRINT(DBG_FILTER, "Control Message adding TCP options to filter. %p", static_cast<PVOID>(Record));
    DumpOptionBytes("Options added:", Message.Options, Message.OptionsLen, sizeof(Message.Options));
    USHORT length = Message.OptionsLen;
    if (length > sizeof(Record->TcpOptions)) length = sizeof(Record->TcpOptions);
    RtlCopyMemory(Record->TcpOptions, Message.Options, length);
    Record->TcpOptionsLen = length;
  }
  Record->Flags &= ~static_cast<ULONG>(FILTER_PENDING);
  DBGPRINT(DBG_WARN, "%s:%d: Matched port: SPORT=%d, DPORT=%d, Protocol=%d\n", kReceiveName, __LINE__,
           Message.Handle, Message.DstPort, Message.Protocol);
  // Each indication releases the Lock, and meanwhile the record may be
  // removed (which would discard what it holds) or reused. So the chain is
  // taken off the record first: from then on this call alone keeps the
  // packets still to go, and the record is not touched again.
  QZPACKET* packet = Record->PendingHead;
  Record->PendingHead = NULL;
  Record->PendingTail = NULL;
  while (packet != NULL) {
    // Read before the hand-over: the host owns the packet after it.
    QZPACKET* next = static_cast<QZPACKET*>(PacketNext(packet));
    PacketNext(packet) = NULL;
    PacketRecvIndication(Adapter, packet);
    DBGPRINT(DBG_WARN, "%s:%d: Done with pending packet.\n", kReceiveName, __LINE__);
    packet = next;
  }
}

// A reset towards the application when the record still waits for the
// agent, and the record's removal. Both release the Lock, after which the
// record may be gone or reused: so it is removed first, while it is known to
// be active, and the reset is built from a copy taken before (whose held
// packets the removal has discarded).
_Requires_lock_held_(Adapter->Lock)
VOID ResetRecord(ADAPTER* Adapter, FILTER* Record) {
  FILTER copy = *Record;
  copy.Next = NULL;
  copy.Prev = NULL;
  copy.PendingHead = NULL;
  copy.PendingTail = NULL;
  FilterRemoveEntry(Adapter, Record);
  if (copy.Flags & FILTER_PENDING) FilterSendTcpRst(Adapter, &copy);
}

// Type 4: a TCP connection by its handle, or else by the SIC port the agent
// names, with the partner record of the SIC connection. FALSE after the
// no-match message, which ends the message without the exit trace.
_Requires_lock_held_(Adapter->Lock)
BOOLEAN PortReset(ADAPTER* Adapter, FILTER* Key, const CONTROL_MESSAGE& Message) {
  FILTER* record = FilterSearch(Adapter, Key);
  if (record != NULL) {
    ResetRecord(Adapter, record);
    return TRUE;
  }
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  Key->SIC_IP = MacBlock.AgentIpAddr;
  Key->Flags = FILTER_SIC;
  Key->SIC_PORT = Swap16(Message.SrcPort);
  LOCK_RELEASE(&GlobalLock, "Read lock");
  FILTER* sic = FilterSearch(Adapter, Key);
  if (sic == NULL) {
    NoMatch(Message, __LINE__);
    return FALSE;
  }
  FILTER partnerKey;
  RtlZeroMemory(&partnerKey, sizeof(partnerKey));
  partnerKey.Flags = FILTER_SIC;
  partnerKey.SIC_PORT = sic->SrcPort;
  partnerKey.SIC_LocalSvrPort = sic->DstPort;
  partnerKey.SIC_IP = sic->DstIpAddr;
  FILTER* partner = FilterSearch(Adapter, &partnerKey);
  if (partner != NULL) {
    ResetRecord(Adapter, partner);
    // The partner's reset released the Lock, and the partner may have been
    // the record itself: it is found again rather than trusted.
    sic = FilterSearch(Adapter, Key);
  }
  if (sic != NULL) ResetRecord(Adapter, sic);
  return TRUE;
}

}  // namespace

VOID DumpOptions(PCSTR Label, const UCHAR* Bytes, ULONG Length) { DumpOptionBytes(Label, Bytes, Length, Length); }

VOID FilterSendControlMessageUDP(ADAPTER* Adapter, FILTER* Record, USHORT Type) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  DBGPRINT(DBG_FILTER, "==> %s\n", kSendName);
  if (Record != NULL) {
    DBGPRINT(DBG_FILTER,
             "Sending control message: %p  Type=%d, entry=0x%08X, SADDR=%08X, SPORT=%d, DPORT=%d, Handle=%d, "
             "Protocol=%d\n",
             static_cast<PVOID>(Adapter), Type, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Record)),
             Swap32(Record->SrcIpAddr), Swap16(Record->SrcPort), Swap16(Record->DstPort),
             Swap16(Record->ProxyPort), Record->Protocol);
  }
  if (LinkIsDown(Adapter)) {
    DBGPRINT(DBG_FILTER, "Link is down\n");
    return;
  }
  if (!AdapterFlagSet(Adapter, ADAPTER_HAS_IP) || LoadRelaxed(MacBlock.AgentIpAddr) == 0) {
    DBGPRINT(DBG_FILTER, "No IP address for control message\n");
    return;
  }
  PUCHAR frame = NULL;
  QZPACKET* packet = AllocateOwnFrame(Adapter, CONTROL_FRAME_LENGTH, &frame);
  if (packet == NULL) return;

  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  FillFrame(frame, Adapter, Record, Type);
  LOCK_RELEASE(&GlobalLock, "Read lock");

  PUCHAR ip = frame + CONTROL_IP_OFFSET;
  PUCHAR udp = frame + CONTROL_UDP_OFFSET;
  UCHAR pseudo[PSEUDO_HEADER_LENGTH];
  BuildPseudoHeader(pseudo, WireStored32(ip + IP_SRC), WireStored32(ip + IP_DST), PROTOCOL_UDP, CONTROL_UDP_LENGTH);
  if (ComputeChecksum(udp, udp + UDP_CHECKSUM, pseudo, CONTROL_UDP_LENGTH) == 0) {
    WireWrite16(udp + UDP_CHECKSUM, 0xFFFF);
  }
  DumpPacket("Dumping control message packet\n", frame, CONTROL_DUMP_LENGTH);
  // The record is not read after this: the indication releases the Lock.
  PacketRecvIndication(Adapter, packet);
  DBGPRINT(DBG_FILTER, "<== %s\n", kSendName);
}

ULONG FilterReceiveControlMessage(ADAPTER* Adapter, PUCHAR Frame, ULONG TotalLength, ULONG IpOffset,
                                  ULONG IpHeaderLength) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  DBGPRINT(DBG_FILTER, "==>%s\n", kReceiveName);
  if (!WellFormed(Frame, TotalLength, IpOffset, IpHeaderLength)) {
    DBGPRINT(DBG_FILTER, "<==%s\n", kReceiveName);
    return FilterActionReject;
  }
  // The body is copied out of the frame: its fields sit at odd offsets.
  CONTROL_MESSAGE message;
  RtlCopyMemory(&message, Frame + IpOffset + IpHeaderLength + UDP_HEADER_LENGTH, sizeof(message));

  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  const BOOLEAN keyMatches = KeyMatches(message.Key);
  if (!keyMatches) {
    // The received type, not key bytes: the debug output is no place for
    // the key or for how close a guess came.
    DbgPrint("Invalid message key in received control message: 0x%08X\n", message.Type);
    DBGPRINT(DBG_FILTER, "<==%s\n", kReceiveName);
  }
  LOCK_RELEASE(&GlobalLock, "Read lock");
  if (!keyMatches) return FilterActionReject;

  FILTER key;
  BuildKey(&key, message, Frame);
  DBGPRINT(DBG_FILTER, "Received control msg on adapter %p: Type=%d, %08x:%d --> %08x:%d Protocol=%d\n",
           static_cast<PVOID>(Adapter), message.Type, message.AddrA, message.Handle, message.AddrB,
           message.DstPort, message.Protocol);

  BOOLEAN exitTrace = TRUE;
  FILTER* record = NULL;
  switch (message.Type) {
    case CONTROL_NOP:
      break;
    case CONTROL_PORT_MATCHED:
      record = FilterSearch(Adapter, &key);
      if (record == NULL) {
        NoMatch(message, __LINE__);
        exitTrace = FALSE;
      } else {
        PortMatched(Adapter, record, message);
      }
      break;
    case CONTROL_PORT_RESET:
      if (message.Protocol != PROTOCOL_TCP) {
        DbgPrint("PortReset made on non-TCP port\n");
        exitTrace = FALSE;
      } else {
        exitTrace = PortReset(Adapter, &key, message);
      }
      break;
    case CONTROL_ADD_PORT_FILTER:
      record = FilterSearch(Adapter, &key);
      if (record != NULL) {
        record->Flags |= FILTER_PENDING;
        FilterSendControlMessageUDP(Adapter, record, CONTROL_NEW_ENTRY);
        exitTrace = FALSE;
      } else if (FilterAddEntry(Adapter, &key) == NULL) {
        DbgPrint("Failed to add port filter\n");
      }
      break;
    case CONTROL_ARP_PROBE:
      ArpProbeReceiveMessage(Adapter, Frame + IpOffset, IpHeaderLength);
      break;
    case CONTROL_ALT_PORT:
      record = FilterSearch(Adapter, &key);
      if (record == NULL) {
        NoMatch(message, __LINE__);
        exitTrace = FALSE;
      } else {
        record->Flags |= FILTER_ALT_PORT;
        record->AltPort = message.AltPort;
      }
      break;
    case CONTROL_ADD_SIC_PORT:
      key.SIC_IP = LoadRelaxed(MacBlock.AgentIpAddr);
      key.SIC_PORT = Swap16(message.SrcPort);
      key.Flags = FILTER_SIC;
      if (FilterSearch(Adapter, &key) != NULL) {
        exitTrace = FALSE;
      } else {
        FilterAddEntry(Adapter, &key);
      }
      break;
    case CONTROL_HEARTBEAT:
      FilterProxyHeartbeat();
      break;
    case CONTROL_QOS:
      record = FilterSearch(Adapter, &key);
      if (record == NULL) {
        NoMatch(message, __LINE__);
        exitTrace = FALSE;
      } else {
        record->ReturnTos = message.Extra;
        DbgPrint("Control Message changing QOS to %d \n", message.Extra);
      }
      break;
    default:
      DbgPrint("Invalid message type in received control message: 0x%08X\n", message.Type);
      break;
  }
  if (exitTrace) DBGPRINT(DBG_FILTER, "<==%s\n", kReceiveName);
  return FilterActionReject;
}
