// TCP redirection. A segment that an application sends to a tunnelled D:d
// reaches the agent's proxy (listening on FilterPort of the local address) as
// if from AgentIpAddr and the connection's ProxyPort; the proxy's segments to
// that port reach the application as if from D:d. Segments to an endpoint the
// agent registered (a SIC record) go where the agent said, with a reverse
// record for the answers.
//
// The copy is already turned around: ip's source is D, its destination A;
// the ports are still a and d. GlobalLock is held from the key to the
// rewrite, and let go around every call that may hand a frame to the host.
//
// Who keeps what alive: the ADAPTER lives on the caller's reference (the send
// hook's lookup), the copy is ours until we return it, and a FILTER is a slot
// of the adapter's own pool, so its memory stays. But a control message, an
// added record's announcement and a removal indicate a frame, which lets go
// of the adapter's Lock: the tables may be cleared (unbind, link change, new
// table), aged or evicted meanwhile, and a slot may be reused for another
// connection. After each such call the record is looked for again on the
// active list under the names it had; gone, it is not touched.
#include "redirect/tcp.h"

#include "base/actions.h"
#include "base/checksum.h"
#include "base/debug.h"
#include "base/host.h"
#include "base/mac_block.h"
#include "base/wire.h"
#include "connection/control_message.h"
#include "connection/entry_table.h"
#include "connection/tcp_reset.h"
#include "proto_mini/adapter.h"
#include "proto_mini/packet_copy.h"
#include "redirect/copy_key.h"
#include "vyraim/control.h"

namespace {

const char kName[] = "FilterTcpPayload";

// Not a payload action: the segment goes on to the closing and checksums.
#define TCP_ROUTE_CONTINUE 0xFFFFFFFFu

// Direction numbers: which CloseState bit a FIN sets.
#define TCP_DIR_APPLICATION 1
#define TCP_DIR_PROXY 2

#define TCP_FLAGS_SIX 0x3F  // FIN SYN RST PSH ACK URG

ULONG WireRead32(const UCHAR* Bytes) { return Swap32(WireStored32(Bytes)); }

// The segment at hand. TcpSegmentRead checks the lengths once; after it
// every header field and option byte named here lies inside the frame and
// inside the IPv4 total length.
struct TCP_SEGMENT {
  QZPACKET* Copy;
  PUCHAR Frame;
  ULONG FrameLength;  // L
  ULONG LinkHeaderLength;
  ULONG IpHeaderLength;
  PUCHAR Ip;
  PUCHAR Tcp;
  ULONG TcpLength;  // header and payload, from the IPv4 total length
  ULONG TcpHeaderLength;
  UCHAR Flags;
};

BOOLEAN TcpSegmentRead(TCP_SEGMENT* Segment, QZPACKET* Copy, PUCHAR Frame, ULONG FrameLength,
                       ULONG LinkHeaderLength, ULONG IpHeaderLength) {
  const ULONG total = IpTotalHolding(Frame, FrameLength, LinkHeaderLength, IpHeaderLength, TCP_HEADER_LENGTH);
  if (total == 0) return FALSE;
  PUCHAR ip = Frame + LinkHeaderLength;
  PUCHAR tcp = ip + IpHeaderLength;
  const ULONG tcpHeader = static_cast<ULONG>(tcp[TCP_DATA_OFFSET] >> 4) * 4;
  if (tcpHeader < TCP_HEADER_LENGTH || tcpHeader > total - IpHeaderLength) return FALSE;
  Segment->Copy = Copy;
  Segment->Frame = Frame;
  Segment->FrameLength = FrameLength;
  Segment->LinkHeaderLength = LinkHeaderLength;
  Segment->IpHeaderLength = IpHeaderLength;
  Segment->Ip = ip;
  Segment->Tcp = tcp;
  Segment->TcpLength = total - IpHeaderLength;
  Segment->TcpHeaderLength = tcpHeader;
  Segment->Flags = tcp[TCP_FLAGS];
  return TRUE;
}

BOOLEAN SynWithoutAck(const TCP_SEGMENT* Segment) {
  return (Segment->Flags & (TCP_SYN | TCP_ACK_FLAG)) == TCP_SYN;
}
BOOLEAN SynAndAck(const TCP_SEGMENT* Segment) {
  return (Segment->Flags & (TCP_SYN | TCP_ACK_FLAG)) == (TCP_SYN | TCP_ACK_FLAG);
}
BOOLEAN BareSyn(const TCP_SEGMENT* Segment) { return (Segment->Flags & TCP_FLAGS_SIX) == TCP_SYN; }

// The options after the first 20 bytes of the TCP header (at most 40).
VOID TcpSaveOptions(const TCP_SEGMENT* Segment, FILTER* Record) {
  if (!LoadRelaxed(MacBlock.EnTcpOpts) || Segment->TcpHeaderLength <= TCP_HEADER_LENGTH) return;
  const ULONG length = Segment->TcpHeaderLength - TCP_HEADER_LENGTH;
  RtlCopyMemory(Record->TcpOptions, Segment->Tcp + TCP_HEADER_LENGTH, length);
  Record->TcpOptionsLen = static_cast<USHORT>(length);
}

VOID TcpBuildKey(const TCP_SEGMENT* Segment, FILTER* Key) {
  RedirectBuildKey(Key, PROTOCOL_TCP, Segment->Ip, Segment->Tcp);
  Key->AckNumber = WireStored32(Segment->Tcp + TCP_ACK);
  const ULONG payload = Segment->TcpLength - Segment->TcpHeaderLength;
  Key->EndSeqNumber = Swap32(WireRead32(Segment->Tcp + TCP_SEQ) + payload);
}

// What names a record. A slot found on the active list under the same names
// after the Lock was let go serves the same connection.
struct TCP_ENTRY_MARK {
  FILTER* Entry;
  USHORT Handle;
  ULONG SrcIpAddr;
  ULONG DstIpAddr;
  USHORT SrcPort;
  USHORT DstPort;
  ULONG SicIp;
  USHORT SicPort;
  USHORT SicLocalSvrPort;
};

TCP_ENTRY_MARK TcpMark(FILTER* Entry) {
  return {Entry,           Entry->Handle,  Entry->SrcIpAddr, Entry->DstIpAddr,       Entry->SrcPort,
          Entry->DstPort,  Entry->SIC_IP,  Entry->SIC_PORT,  Entry->SIC_LocalSvrPort};
}

// The marked record if it is still active under its names, else none.
_Requires_lock_held_(Adapter->Lock)
FILTER* TcpRefind(ADAPTER* Adapter, const TCP_ENTRY_MARK* Mark) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  for (FILTER* f = Adapter->FilterTable.FilterList; f != NULL; f = f->Next) {
    if (f != Mark->Entry) continue;
    const BOOLEAN same = f->Handle == Mark->Handle && f->SrcIpAddr == Mark->SrcIpAddr &&
                         f->DstIpAddr == Mark->DstIpAddr && f->SrcPort == Mark->SrcPort &&
                         f->DstPort == Mark->DstPort && f->SIC_IP == Mark->SicIp &&
                         f->SIC_PORT == Mark->SicPort && f->SIC_LocalSvrPort == Mark->SicLocalSvrPort;
    return same ? f : NULL;
  }
  return NULL;
}

// A control message about Entry, sent without GlobalLock (the indication
// lets go of the adapter's Lock, which must not be retaken under it).
// Returns Entry if it survived the message, else none.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_held_(GlobalLock)
_Releases_and_reacquires_lock_(Adapter->Lock) _Releases_and_reacquires_lock_(GlobalLock)
FILTER* TcpSendMessage(ADAPTER* Adapter, FILTER* Entry, USHORT Type) {
  ASSERT_LOCK_HELD(&GlobalLock);
  const TCP_ENTRY_MARK mark = TcpMark(Entry);
  LOCK_RELEASE(&GlobalLock, "Read lock");
  FilterSendControlMessageUDP(Adapter, Entry, Type);
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  return TcpRefind(Adapter, &mark);
}

// FilterAddEntry without GlobalLock; none when no record could be had or the
// new one was removed while its announcement had the Lock out (the table
// looks for it again itself).
_Requires_lock_held_(Adapter->Lock) _Requires_lock_held_(GlobalLock)
_Releases_and_reacquires_lock_(Adapter->Lock) _Releases_and_reacquires_lock_(GlobalLock)
FILTER* TcpAddEntry(ADAPTER* Adapter, const FILTER* Key) {
  ASSERT_LOCK_HELD(&GlobalLock);
  LOCK_RELEASE(&GlobalLock, "Read lock");
  FILTER* entry = FilterAddEntry(Adapter, Key);
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  if (entry == NULL) DbgPrint("failed to add port filter\n");
  return entry;
}

// The option merge: the proxy's SYN-ACK is replaced by a copy of
// itself with the connection's saved options merged in.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_held_(GlobalLock) _Releases_and_reacquires_lock_(GlobalLock)
VOID TcpMergeOptions(ADAPTER* Adapter, TCP_SEGMENT* Segment, FILTER* Entry) {
  ASSERT_LOCK_HELD(&GlobalLock);
  LOCK_RELEASE(&GlobalLock, "Read lock");
  QZPACKET* merged = FilterCopyPacket(Adapter, Segment->Copy, Segment->FrameLength, Segment->LinkHeaderLength,
                                      TRUE /* keep completion */, FALSE /* encapsulate */, Entry);
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  TCP_SEGMENT read = {};
  BOOLEAN good = merged != NULL;
  if (good) {
    auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(merged));
    PUCHAR frame = descriptor->Buffer;
    const ULONG ihl = IpHeaderBytes(frame + Segment->LinkHeaderLength);
    const ULONG total = WireRead16(frame + Segment->LinkHeaderLength + IP_TOTAL_LENGTH);
    good = TcpSegmentRead(&read, merged, frame, total + Segment->LinkHeaderLength, Segment->LinkHeaderLength, ihl);
    // A merge that does not read back as a segment is not sent.
    if (!good) ReleaseOwnFrame(Adapter, merged);
  }
  if (!good) {
    DBGPRINT(DBG_FILTER, "FilterCopyPacket failed");
    return;
  }
  // The merged copy carries the original's completion now; the old one must
  // not complete it again.
  ReleaseOwnFrame(Adapter, Segment->Copy);
  *Segment = read;
}

struct TCP_ROUTE {
  ULONG Action;  // a payload action, or TCP_ROUTE_CONTINUE
  FILTER* Entry;
  ULONG Dir;
};

TCP_ROUTE TcpRouteEnd(ULONG Action) { return {Action, NULL, 0}; }

// From the proxy: d is the connection's handle.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_held_(GlobalLock)
_Releases_and_reacquires_lock_(Adapter->Lock) _Releases_and_reacquires_lock_(GlobalLock)
TCP_ROUTE TcpFromProxy(ADAPTER* Adapter, TCP_SEGMENT* Segment, FILTER* Key) {
  ASSERT_LOCK_HELD(&GlobalLock);
  Key->Handle = Key->DstPort;
  Key->Flags = FILTER_MATCH_HANDLE;
  FILTER* entry = FilterSearchAdapter(Adapter, Key);
  if (entry == NULL) {
    DbgPrint("%s:%d: No match on filtered port: SPORT=%d, DPORT=%d, Protocol=%d\n", kName, __LINE__,
             Swap16(Key->SrcPort), Swap16(Key->DstPort), PROTOCOL_TCP);
    return TcpRouteEnd(FilterActionReject);
  }
  WireWriteStored16(Segment->Tcp + TCP_DST_PORT, entry->SrcPort);
  WireWriteStored16(Segment->Tcp + TCP_SRC_PORT, entry->DstPort);
  WireWriteStored32(Segment->Ip + IP_SRC, entry->DstIpAddr);
  Segment->Ip[IP_TOS] = entry->ReturnTos;

  if ((entry->Flags & FILTER_CLOSED) && SynWithoutAck(Segment)) {
    // The proxy opens the closed connection again: the agent hears of it as
    // removed and new, and the SYN waits for its answer. CLOSED stays.
    entry = TcpSendMessage(Adapter, entry, CONTROL_ENTRY_REMOVED);
    if (entry != NULL) {
      TcpSaveOptions(Segment, entry);
      entry->Flags |= FILTER_PENDING;
      entry = TcpSendMessage(Adapter, entry, CONTROL_NEW_ENTRY);
    }
    if (entry == NULL) return TcpRouteEnd(FilterActionReject);
  }

  if (LoadRelaxed(MacBlock.EnTcpOpts) && entry->TcpOptionsLen != 0 && SynAndAck(Segment)) {
    TcpMergeOptions(Adapter, Segment, entry);
  }
  return {TCP_ROUTE_CONTINUE, entry, TCP_DIR_PROXY};
}

// The application's segment of connection Entry, towards the proxy.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_held_(GlobalLock)
_Releases_and_reacquires_lock_(Adapter->Lock) _Releases_and_reacquires_lock_(GlobalLock)
TCP_ROUTE TcpToProxy(ADAPTER* Adapter, TCP_SEGMENT* Segment, FILTER* Entry, ULONG Dir) {
  Dir |= TCP_DIR_APPLICATION;
  const UCHAR tos = Segment->Ip[IP_TOS];
  if (tos != Entry->Tos) {
    Entry->Tos = tos;
    Entry = TcpSendMessage(Adapter, Entry, CONTROL_QOS);
    if (Entry == NULL) return TcpRouteEnd(FilterActionReject);
  }
  // The agent's own gateway on its special port keeps its address.
  const ULONG d = WireStored32(Segment->Ip + IP_SRC);
  const USHORT port = WireStored16(Segment->Tcp + TCP_DST_PORT);
  if (!(d == LoadRelaxed(MacBlock.RealVpnGatewayIpAddr) && port == LoadRelaxed(MacBlock.SpecialProxyPort))) {
    WireWriteStored32(Segment->Ip + IP_SRC, LoadRelaxed(MacBlock.AgentIpAddr));
  }
  DBGPRINT(DBG_FILTER, "%s:%d Using 0x%.8X as SrcIPAddr.\n", kName, __LINE__, WireStored32(Segment->Ip + IP_SRC));
  WireWriteStored16(Segment->Tcp + TCP_DST_PORT, LoadRelaxed(MacBlock.FilterPort));
  WireWriteStored16(Segment->Tcp + TCP_SRC_PORT, Entry->ProxyPort);
  return {TCP_ROUTE_CONTINUE, Entry, Dir};
}

// An endpoint the agent registered: forwarded to where record S says.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_held_(GlobalLock)
_Releases_and_reacquires_lock_(Adapter->Lock) _Releases_and_reacquires_lock_(GlobalLock)
TCP_ROUTE TcpToRegistered(ADAPTER* Adapter, TCP_SEGMENT* Segment, FILTER* Key, FILTER* Registered, ULONG Dir) {
  RedirectSaveMacs(Key, Segment->Frame);
  TcpSaveOptions(Segment, Key);
  WireWriteStored32(Segment->Ip + IP_SRC, Registered->DstIpAddr);
  WireWriteStored32(Segment->Ip + IP_DST, Registered->SrcIpAddr);
  WireWriteStored16(Segment->Tcp + TCP_DST_PORT, Registered->DstPort);
  WireWriteStored16(Segment->Tcp + TCP_SRC_PORT, Registered->SrcPort);
  FILTER* entry = Registered;
  if (BareSyn(Segment)) {
    // The reverse record maps the answers back; itself a SIC record, it is
    // neither given a handle nor announced.
    const USHORT a = Key->SrcPort;
    const USHORT d = Key->DstPort;
    Key->SIC_IP = Registered->DstIpAddr;
    Key->SrcPort = d;
    Key->DstPort = a;
    Key->SIC_PORT = Registered->SrcPort;
    Key->SIC_LocalSvrPort = Registered->DstPort;
    entry = TcpAddEntry(Adapter, Key);
    if (entry == NULL) return TcpRouteEnd(FilterActionReject);
  }
  return {TCP_ROUTE_CONTINUE, entry, Dir};
}

// From the application side: a known connection, a registered endpoint, or
// an unknown connection.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_held_(GlobalLock)
_Releases_and_reacquires_lock_(Adapter->Lock) _Releases_and_reacquires_lock_(GlobalLock)
TCP_ROUTE TcpFromApplication(ADAPTER* Adapter, TCP_SEGMENT* Segment, FILTER* Key) {
  ASSERT_LOCK_HELD(&GlobalLock);
  Key->Handle = Key->SrcPort;
  Key->Flags = FILTER_MATCH_TUPLE;
  FILTER* entry = FilterSearchAdapter(Adapter, Key);
  if (entry != NULL) {
    // The application repeats its SYN while the agent has not answered.
    if ((entry->Flags & FILTER_PENDING) && SynWithoutAck(Segment)) return TcpRouteEnd(FilterActionReject);
    return TcpToProxy(Adapter, Segment, entry, 0);
  }

  ULONG dir = TCP_DIR_APPLICATION;
  Key->SIC_IP = Key->DstIpAddr;
  Key->SIC_PORT = Key->DstPort;
  if (Key->DstIpAddr == LoadRelaxed(MacBlock.AgentIpAddr)) {
    Key->SIC_LocalSvrPort = 0;
    dir = TCP_DIR_PROXY;
  } else {
    Key->SIC_LocalSvrPort = Key->SrcPort;
  }
  Key->Flags = FILTER_SIC;
  FILTER* registered = FilterSearchAdapter(Adapter, Key);
  if (registered != NULL) return TcpToRegistered(Adapter, Segment, Key, registered, dir);

  Key->Flags = FILTER_MATCH_TUPLE;
  if (!(Segment->Flags & TCP_SYN)) {
    if (!(LoadRelaxed(MacBlock.FilterOptions) & FILTER_OPTION_RESET_UNKNOWN)) return TcpRouteEnd(FilterActionPassthru);
    // A stray segment: the application hears a reset as if from D, one that
    // acknowledges its FIN too.
    RedirectSaveMacs(Key, Segment->Frame);
    if (Segment->Flags & TCP_FIN) Key->CloseState |= FILTER_CLOSE_APPLICATION;
    LOCK_RELEASE(&GlobalLock, "Read lock");
    FilterSendTcpRst(Adapter, Key);
    LOCK_ACQUIRE(&GlobalLock, "Read lock");
    return TcpRouteEnd(FilterActionReject);
  }
  if (SynAndAck(Segment)) return TcpRouteEnd(FilterActionPassthru);

  // A new connection: pending and announced, its SYN held below.
  RedirectSaveMacs(Key, Segment->Frame);
  TcpSaveOptions(Segment, Key);
  entry = TcpAddEntry(Adapter, Key);
  if (entry == NULL) return TcpRouteEnd(FilterActionReject);
  return TcpToProxy(Adapter, Segment, entry, dir);
}

// The partner of SIC record Entry.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_not_held_(GlobalLock)
FILTER* TcpPartner(ADAPTER* Adapter, const FILTER* Entry, ULONG Dir) {
  FILTER key;
  RtlZeroMemory(&key, sizeof(key));
  key.SIC_IP = Entry->DstIpAddr;
  key.SIC_PORT = Entry->SrcPort;
  key.SIC_LocalSvrPort = Dir == TCP_DIR_PROXY ? Entry->DstPort : 0;
  key.Flags = FILTER_SIC;
  return FilterSearch(Adapter, &key);
}

VOID TcpPrintPartner(const char* What, const FILTER* Partner) {
  DBGPRINT(DBG_FILTER,
           "%s %08x:%d --> %08x:%d  SIC_IP %08x,SIC_PORT %d,SIC_LocalSvrPort %d,Handle %0x Close state %0x", What,
           Swap32(Partner->SrcIpAddr), Swap16(Partner->SrcPort), Swap32(Partner->DstIpAddr), Swap16(Partner->DstPort),
           Swap32(Partner->SIC_IP), Swap16(Partner->SIC_PORT), Swap16(Partner->SIC_LocalSvrPort), Partner->ProxyPort,
           Partner->CloseState);
}

// Closes a record: a pending one leaves the table at once (its held segments
// freed, the agent told), any other is marked for ageing. Returns FALSE when
// the record was removed, which lets go of the Lock: the caller must look
// for anything it still holds again.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_not_held_(GlobalLock)
_Releases_and_reacquires_lock_(Adapter->Lock)
BOOLEAN TcpClose(ADAPTER* Adapter, FILTER* Record) {
  if (Record->Flags & FILTER_PENDING) {
    FilterRemoveEntry(Adapter, Record);
    return FALSE;
  }
  Record->Flags |= FILTER_CLOSED;
  return TRUE;
}

// Closes the partner, then the marked record if it is still there. Returns
// the record, or none once it is gone.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_not_held_(GlobalLock)
_Releases_and_reacquires_lock_(Adapter->Lock)
FILTER* TcpClosePair(ADAPTER* Adapter, FILTER* Partner, const TCP_ENTRY_MARK* Mark) {
  if (Partner != Mark->Entry && !TcpClose(Adapter, Partner)) {
    if (TcpRefind(Adapter, Mark) == NULL) return NULL;
  }
  return TcpClose(Adapter, Mark->Entry) ? Mark->Entry : NULL;
}

// FIN and RST: CloseState, the partners of SIC records. Returns the entry,
// or none once it has left the table.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_not_held_(GlobalLock)
_Releases_and_reacquires_lock_(Adapter->Lock)
FILTER* TcpFollowClose(ADAPTER* Adapter, const TCP_SEGMENT* Segment, FILTER* Entry, ULONG Dir) {
  if (Segment->Flags & TCP_FIN) {
    if (Dir == TCP_DIR_APPLICATION) Entry->CloseState |= FILTER_CLOSE_APPLICATION;
    if (Dir == TCP_DIR_PROXY) Entry->CloseState |= FILTER_CLOSE_PROXY;
    const USHORT both = FILTER_CLOSE_APPLICATION | FILTER_CLOSE_PROXY;
    if (Entry->SIC_IP == 0) {
      if (Entry->CloseState == both) Entry = TcpClose(Adapter, Entry) ? Entry : NULL;
    } else {
      FILTER* partner = TcpPartner(Adapter, Entry, Dir);
      if (partner != NULL) {
        partner->CloseState = static_cast<USHORT>(partner->CloseState | Dir);
        TcpPrintPartner("Filter Close state", partner);
        if (partner->CloseState == both) {
          const TCP_ENTRY_MARK mark = TcpMark(Entry);
          Entry = TcpClosePair(Adapter, partner, &mark);
        }
      }
    }
  }
  if (Entry != NULL && (Segment->Flags & TCP_RST)) {
    DBGPRINT(DBG_FILTER, "TCP connection closing: SPORT=%d, DPORT=%d, Flags=0x%02X\n", Swap16(Entry->SrcPort),
             Swap16(Entry->DstPort), Segment->Flags);
    const TCP_ENTRY_MARK mark = TcpMark(Entry);
    FILTER* partner = Entry->SIC_IP != 0 ? TcpPartner(Adapter, Entry, Dir) : NULL;
    if (partner != NULL) {
      TcpPrintPartner("Filter RST", partner);
      Entry = TcpClosePair(Adapter, partner, &mark);
    } else {
      Entry = TcpClose(Adapter, Entry) ? Entry : NULL;
    }
  }
  return Entry;
}

// Both checksums over what the segment now says; the TCP length is the
// IPv4 total length's, never the link padding after it.
VOID TcpChecksums(const TCP_SEGMENT* Segment) {
  ComputeChecksum(Segment->Ip, Segment->Ip + IP_CHECKSUM, NULL, Segment->IpHeaderLength);
  UCHAR pseudo[PSEUDO_HEADER_LENGTH];
  BuildPseudoHeader(pseudo, WireStored32(Segment->Ip + IP_SRC), WireStored32(Segment->Ip + IP_DST), PROTOCOL_TCP,
                    static_cast<USHORT>(Segment->TcpLength));
  ComputeChecksum(Segment->Tcp, Segment->Tcp + TCP_CHECKSUM, pseudo, Segment->TcpLength);
}

// Closing, checksums, and the segment held or handed up.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_not_held_(GlobalLock)
_Releases_and_reacquires_lock_(Adapter->Lock)
ULONG TcpFinish(ADAPTER* Adapter, const TCP_SEGMENT* Segment, FILTER* Entry, ULONG Dir) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  Entry = TcpFollowClose(Adapter, Segment, Entry, Dir);
  TcpChecksums(Segment);
  if (Entry == NULL || !(Entry->Flags & FILTER_PENDING)) return FilterActionIndicate;
  // Held while unbinding, the segment would keep the unbind waiting for its
  // descriptor: the tables were cleared at its start and are not again.
  if (AdapterFlagSet(Adapter, ADAPTER_UNBINDING)) return FilterActionReject;
  if (SynWithoutAck(Segment)) FilterRemovePackets(Adapter, Entry);
  FilterHoldPacket(Entry, Segment->Copy);
  return FilterActionQueued;
}

}  // namespace

ULONG FilterTcpPayload(ADAPTER* Adapter, QZPACKET** Copy, PUCHAR Frame, ULONG FrameLength, ULONG LinkHeaderLength,
                       ULONG IpHeaderLength) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  TCP_SEGMENT segment;
  if (!TcpSegmentRead(&segment, *Copy, Frame, FrameLength, LinkHeaderLength, IpHeaderLength)) {
    DbgPrint("%s: malformed TCP segment of %d bytes dropped\n", kName, FrameLength);
    return FilterActionReject;
  }
  DBGPRINT(DBG_TCPSEQ, "KSV sn=0x%8.8x", WireStored32(segment.Tcp + TCP_SEQ));
  FILTER key;
  TcpBuildKey(&segment, &key);

  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  const TCP_ROUTE route = key.SrcPort == LoadRelaxed(MacBlock.FilterPort) ? TcpFromProxy(Adapter, &segment, &key)
                                                                          : TcpFromApplication(Adapter, &segment, &key);
  LOCK_RELEASE(&GlobalLock, "Read lock");

  // An option merge may have replaced the copy.
  *Copy = segment.Copy;
  if (route.Action != TCP_ROUTE_CONTINUE) return route.Action;
  return TcpFinish(Adapter, &segment, route.Entry, route.Dir);
}
