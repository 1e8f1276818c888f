// ARP probes: each adapter's table of open questions to the agent about ARP
// requests for tunnelled addresses, one per target, each keeping the latest
// request; the probe messages, the agent's answers and the spoofed replies.
//
// Who keeps what alive while the adapter's Lock is out: only the hand-overs
// release it (PacketRecvIndication, MPSendPacket), and the table's own
// operations never hand anything over, so a walk or a removal is never cut
// in two. A probe message is indicated after its probe has been entered,
// and nothing of the probe is touched after the indication: the timer or a
// clear may have closed it meanwhile. An answer first takes the kept
// request off its probe into a snapshot on the stack and frees the record,
// so that neither ageing, eviction nor a clear running during the spoofed
// reply's indication or the forward can reach the request; the snapshot
// alone releases or sends it.
#include "arp/arp_probe.h"

#include "base/checksum.h"
#include "base/clock.h"
#include "base/debug.h"
#include "base/host.h"
#include "base/mac_block.h"
#include "base/wire.h"
#include "proto_mini/adapter.h"
#include "proto_mini/packet_copy.h"

// The probe message: Ethernet, IPv4 without options, UDP, then the 78-byte
// control message.
#define PROBE_FRAME_LENGTH 120
#define PROBE_IP_OFFSET ETH_HEADER_LENGTH
#define PROBE_UDP_OFFSET (PROBE_IP_OFFSET + IP_HEADER_LENGTH)
#define PROBE_BODY_OFFSET (PROBE_UDP_OFFSET + UDP_HEADER_LENGTH)
#define PROBE_UDP_LENGTH (UDP_HEADER_LENGTH + CONTROL_MESSAGE_LENGTH)
#define PROBE_IP_TOTAL_LENGTH (IP_HEADER_LENGTH + PROBE_UDP_LENGTH)
#define PROBE_TTL 60
static_assert(PROBE_BODY_OFFSET + CONTROL_MESSAGE_LENGTH == PROBE_FRAME_LENGTH);
static_assert(PROBE_IP_TOTAL_LENGTH == 106 && PROBE_UDP_LENGTH == 86);

// A probe this many seconds old at a timer tick is closed unanswered.
#define ARP_PROBE_AGE 2

#define ARP_OPERATION_REPLY 2
// The locally administered bit of a MAC address's first byte.
#define MAC_LOCAL_BIT 0x02

// A MAC or IPv4 address's bytes into a format that prints them in order.
#define PRINT_MAC(Format, Mac) DbgPrint(Format, (Mac)[0], (Mac)[1], (Mac)[2], (Mac)[3], (Mac)[4], (Mac)[5])
#define PRINT_IP(Format, Ip) DbgPrint(Format, (Ip)[0], (Ip)[1], (Ip)[2], (Ip)[3])

namespace {

// The list order: the stored address read little-endian, its first byte
// least significant.
ULONG OrderKey(ULONG Stored) {
  UCHAR b[4];
  RtlCopyMemory(b, &Stored, sizeof(b));
  return static_cast<ULONG>(b[0]) | static_cast<ULONG>(b[1]) << 8 | static_cast<ULONG>(b[2]) << 16 |
         static_cast<ULONG>(b[3]) << 24;
}

VOID PrintTarget(ULONG Stored) {
  UCHAR b[4];
  RtlCopyMemory(b, &Stored, sizeof(b));
  PRINT_IP("TargetIp %02u.%02u.%02u.%02u\n", b);
}

// The four lines of an ARP header under debug bit 0x800.
VOID DumpArp(const UCHAR* Arp) {
  if (Arp == NULL || !(DebugFlags() & DBG_ARP)) return;
  PRINT_MAC("  SrcMac %02x:%02x:%02x:%02x:%02x:%02x\n", Arp + ARP_SENDER_MAC);
  PRINT_IP("  SrcIp %02u.%02u.%02u.%02u\n", Arp + ARP_SENDER_IP);
  PRINT_MAC("  DstMac %02x:%02x:%02x:%02x:%02x:%02x\n", Arp + ARP_TARGET_MAC);
  PRINT_IP("  DstIp %02u.%02u.%02u.%02u\n", Arp + ARP_TARGET_IP);
}

BOOLEAN IsActive(const ARP_PROBE_TABLE_SPACE* Table, const ARP_PROBE* Probe) {
  return Probe->Prev != NULL || Table->ArpProbeList == Probe;
}

ARP_PROBE* PopFree(ARP_PROBE_TABLE_SPACE* Table) {
  ARP_PROBE* probe = Table->ArpProbeFreeList;
  if (probe != NULL) {
    Table->ArpProbeFreeList = probe->Next;
    probe->Next = NULL;
  }
  return probe;
}

// Before the first probe whose key is equal or greater, or at the end.
VOID InsertInOrder(ARP_PROBE_TABLE_SPACE* Table, ARP_PROBE* Probe) {
  const ULONG key = OrderKey(Probe->TargetIpAddr);
  ARP_PROBE* previous = NULL;
  ARP_PROBE* next = Table->ArpProbeList;
  while (next != NULL && OrderKey(next->TargetIpAddr) < key) {
    previous = next;
    next = next->Next;
  }
  Probe->Prev = previous;
  Probe->Next = next;
  if (next != NULL) next->Prev = Probe;
  if (previous != NULL) {
    previous->Next = Probe;
  } else {
    Table->ArpProbeList = Probe;
  }
}

VOID Unlink(ARP_PROBE_TABLE_SPACE* Table, ARP_PROBE* Probe) {
  if (Probe->Prev != NULL) {
    Probe->Prev->Next = Probe->Next;
  } else {
    Table->ArpProbeList = Probe->Next;
  }
  if (Probe->Next != NULL) Probe->Next->Prev = Probe->Prev;
  Probe->Next = NULL;
  Probe->Prev = NULL;
}

// The probe message about Probe's target, in a frame of the plug-in's own.
// The agent's fields and the key are read under GlobalLock, which the
// table requests write them under.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_not_held_(GlobalLock)
VOID FillProbeFrame(PUCHAR Frame, ADAPTER* Adapter, ULONG TargetIpAddr) {
  RtlZeroMemory(Frame + PROBE_IP_OFFSET, PROBE_FRAME_LENGTH - PROBE_IP_OFFSET);
  PUCHAR ip = Frame + PROBE_IP_OFFSET;
  PUCHAR udp = Frame + PROBE_UDP_OFFSET;
  PUCHAR body = Frame + PROBE_BODY_OFFSET;

  RtlCopyMemory(Frame + ETH_DST, Adapter->MacAddress, ETH_ADDRESS_LENGTH);
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  RtlCopyMemory(Frame + ETH_SRC, MacBlock.AgentMacAddr, ETH_ADDRESS_LENGTH);
  const ULONG source = MacBlock.AgentIpAddr;  // IPSourceForce is not for probes
  const USHORT controlPort = MacBlock.ControlPort;
  RtlCopyMemory(body, MacBlock.DriverKey, VYRAIM_DRIVER_KEY_LENGTH);
  LOCK_RELEASE(&GlobalLock, "Read lock");
  WireWrite16(Frame + ETH_TYPE, ETHERTYPE_IPV4);

  ip[IP_VERSION_LENGTH] = 0x45;
  WireWrite16(ip + IP_TOTAL_LENGTH, PROBE_IP_TOTAL_LENGTH);
  WireWrite16(ip + IP_ID, NextIpIdent());
  ip[IP_TTL] = PROBE_TTL;
  ip[IP_PROTOCOL] = PROTOCOL_UDP;
  WireWriteStored32(ip + IP_SRC, source);
  WireWriteStored32(ip + IP_DST, Adapter->IpAddr);
  ComputeChecksum(ip, ip + IP_CHECKSUM, NULL, IP_HEADER_LENGTH);

  WireWriteStored16(udp + UDP_SRC_PORT, controlPort);
  WireWriteStored16(udp + UDP_DST_PORT, controlPort);
  WireWrite16(udp + UDP_LENGTH, PROBE_UDP_LENGTH);

  // Type little-endian; AddrB carries the target as in the request.
  body[offsetof(CONTROL_MESSAGE, Type)] = static_cast<UCHAR>(CONTROL_ARP_PROBE);
  body[offsetof(CONTROL_MESSAGE, Type) + 1] = static_cast<UCHAR>(CONTROL_ARP_PROBE >> 8);
  body[offsetof(CONTROL_MESSAGE, Extra)] = ARP_PROBE_QUERY;
  WireWriteStored32(body + offsetof(CONTROL_MESSAGE, AddrB), TargetIpAddr);

  UCHAR pseudo[PSEUDO_HEADER_LENGTH];
  BuildPseudoHeader(pseudo, source, Adapter->IpAddr, PROTOCOL_UDP, PROBE_UDP_LENGTH);
  if (ComputeChecksum(udp, udp + UDP_CHECKSUM, pseudo, PROBE_UDP_LENGTH) == 0) WireWrite16(udp + UDP_CHECKSUM, 0xFFFF);
}

}  // namespace

VOID ArpProbeInit(ADAPTER* Adapter) {
  ARP_PROBE_TABLE_SPACE* table = &Adapter->ArpProbeTable;
  DBGPRINT(DBG_ARP, "==>ArpProbeInit\n");
  table->ArpProbeList = NULL;
  table->ArpProbeFreeList = NULL;
  for (ULONG i = 0; i < ARP_PROBE_POOL_SIZE; i++) {
    ARP_PROBE* probe = &table->Pool[i];
    RtlZeroMemory(probe, sizeof(*probe));
    probe->Next = table->ArpProbeFreeList;
    table->ArpProbeFreeList = probe;
  }
  DBGPRINT(DBG_ARP, "<==ArpProbeInit\n");
}

ARP_PROBE* ArpProbeSearch(ADAPTER* Adapter, const ARP_PROBE* Key) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  DBGPRINT(DBG_ARP, "==>ArpProbeSearch\n");
  if (DebugFlags() & DBG_ARP) PrintTarget(Key->TargetIpAddr);
  ARP_PROBE* probe = Adapter->ArpProbeTable.ArpProbeList;
  for (; probe != NULL; probe = probe->Next) {
    if (probe->TargetIpAddr == Key->TargetIpAddr) {
      DumpArp(probe->ArpHeader);
      break;
    }
  }
  DBGPRINT(DBG_ARP, "<==ArpProbeSearch\n");
  return probe;
}

ARP_PROBE* ArpProbeAddEntry(ADAPTER* Adapter, const ARP_PROBE* Template) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  ARP_PROBE_TABLE_SPACE* table = &Adapter->ArpProbeTable;
  DBGPRINT(DBG_ARP, "==>ArpProbeAddEntry\n");
  if (DebugFlags() & DBG_ARP) PrintTarget(Template->TargetIpAddr);
  ARP_PROBE* probe = PopFree(table);
  if (probe == NULL) probe = ArpProbeLRURemoveEntry(Adapter);
  if (probe == NULL) {
    DbgPrint("ArpProbeAddEntry: Failed to add new entry\n");
    return NULL;
  }
  probe->TargetIpAddr = Template->TargetIpAddr;
  probe->HeldPacket = Template->HeldPacket;
  probe->FrameLength = Template->FrameLength;
  probe->ArpHeader = Template->ArpHeader;
  probe->ArpOffset = Template->ArpOffset;
  probe->Next = NULL;
  probe->Prev = NULL;
  probe->Created = SecondsClock();
  InsertInOrder(table, probe);
  DBGPRINT(DBG_ARP, "<==ArpProbeAddEntry\n");
  return probe;
}

ARP_PROBE* ArpProbeLRURemoveEntry(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  ARP_PROBE_TABLE_SPACE* table = &Adapter->ArpProbeTable;
  DBGPRINT(DBG_ARP, "==>ArpProbeLRURemoveEntry\n");
  const ULONG now = SecondsClock();
  ARP_PROBE* pOldArpProbe = NULL;
  ULONG oldestAge = 0;
  for (ARP_PROBE* probe = table->ArpProbeList; probe != NULL; probe = probe->Next) {
    const ULONG age = now - probe->Created;
    // Of equally old probes the later one.
    if (pOldArpProbe == NULL || age >= oldestAge) {
      pOldArpProbe = probe;
      oldestAge = age;
    }
  }
  if (pOldArpProbe == NULL) {
    ASSERT_TEXT(pOldArpProbe != NULL, "pOldArpProbe != NULL");
    DBGPRINT(DBG_ARP, "<==ArpProbeLRURemoveEntry\n");
    return NULL;
  }
  ArpProbeRemoveEntry(Adapter, pOldArpProbe);
  ARP_PROBE* probe = PopFree(table);
  DBGPRINT(DBG_ARP, "<==ArpProbeLRURemoveEntry\n");
  return probe;
}

VOID ArpProbeRemoveEntry(ADAPTER* Adapter, ARP_PROBE* Probe) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  ARP_PROBE_TABLE_SPACE* table = &Adapter->ArpProbeTable;
  DBGPRINT(DBG_ARP, "==>ArpProbeRemoveEntry\n");
  // A record freed already is left alone: pushed twice, the free list
  // would loop.
  if (IsActive(table, Probe)) {
    DumpArp(Probe->ArpHeader);
    if (Probe->HeldPacket != NULL) ArpProbeRemovePackets(Adapter, Probe);
    Unlink(table, Probe);
    Probe->ArpHeader = NULL;
    Probe->Next = table->ArpProbeFreeList;
    table->ArpProbeFreeList = Probe;
  }
  DBGPRINT(DBG_ARP, "<==ArpProbeRemoveEntry\n");
}

VOID ArpProbeRemovePackets(ADAPTER* Adapter, ARP_PROBE* Probe) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  DBGPRINT(DBG_ARP, "==>ArpProbeRemovePackets\n");
  QZPACKET* packet = Probe->HeldPacket;
  Probe->HeldPacket = NULL;
  if (packet != NULL) {
    auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(packet));
    if (descriptor != NULL) {
      descriptor->HostBuffer = NULL;
      PushQueueAtTail(&Adapter->CoalesceFreeQueue, descriptor);
    }
    FreePacket(packet, 1);
  }
  DBGPRINT(DBG_ARP, "<==ArpProbeRemovePackets\n");
}

VOID ArpProbeCheckEntries(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  const ULONG now = SecondsClock();
  ARP_PROBE* probe = Adapter->ArpProbeTable.ArpProbeList;
  while (probe != NULL) {
    // Removal hands nothing over, so the successor stays active.
    ARP_PROBE* next = probe->Next;
    if (now - probe->Created >= ARP_PROBE_AGE) ArpProbeRemoveEntry(Adapter, probe);
    probe = next;
  }
}

VOID ArpProbeClearEntries(ADAPTER* Adapter) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  DBGPRINT(DBG_ARP, "==>ArpProbeClearEntries\n");
  while (Adapter->ArpProbeTable.ArpProbeList != NULL) ArpProbeRemoveEntry(Adapter, Adapter->ArpProbeTable.ArpProbeList);
  DBGPRINT(DBG_ARP, "<==ArpProbeClearEntries\n");
}

BOOLEAN ArpProbeSendMessage(ADAPTER* Adapter, QZPACKET* Copy, ULONG TotalLength, PUCHAR Arp, ULONG LinkHeaderLength) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  if (DebugFlags() & DBG_ARP) PRINT_MAC("==> ArpProbeSendMessage %02x:%02x:%02x:%02x:%02x:%02x\n", Adapter->MacAddress);
  DumpArp(Arp);
  if (!AdapterFlagSet(Adapter, ADAPTER_HAS_IP)) {
    DbgPrint("No IP address for control message\n");
    ReleaseOwnFrame(Adapter, Copy);
    return FALSE;
  }

  ARP_PROBE key;
  RtlZeroMemory(&key, sizeof(key));
  key.TargetIpAddr = WireStored32(Arp + ARP_TARGET_IP);
  ARP_PROBE* probe = ArpProbeSearch(Adapter, &key);
  if (probe != NULL) {
    // The latest request is kept; the agent has been asked already.
    QZPACKET* previous = probe->HeldPacket;
    probe->HeldPacket = Copy;
    probe->FrameLength = TotalLength;
    probe->ArpHeader = Arp;
    probe->ArpOffset = LinkHeaderLength;
    if (previous != NULL) ReleaseOwnFrame(Adapter, previous);
    return TRUE;
  }

  probe = ArpProbeAddEntry(Adapter, &key);
  if (probe == NULL) {
    ReleaseOwnFrame(Adapter, Copy);
    return FALSE;
  }
  probe->HeldPacket = Copy;
  probe->FrameLength = TotalLength;
  probe->ArpHeader = Arp;
  probe->ArpOffset = LinkHeaderLength;
  DumpArp(probe->ArpHeader);

  // The packet, descriptor and buffer of the message, each failure counted
  // as the pool counts it; without them the probe closes with its request.
  PUCHAR frame = NULL;
  QZPACKET* message = AllocateOwnFrame(Adapter, PROBE_FRAME_LENGTH, &frame);
  if (message == NULL) {
    ArpProbeRemoveEntry(Adapter, probe);
    return FALSE;
  }
  FillProbeFrame(frame, Adapter, key.TargetIpAddr);
  // The probe is entered and not touched again: while the stack takes the
  // message the Lock is out, and the timer or a clear may close it.
  PacketRecvIndication(Adapter, message);
  DBGPRINT(DBG_ARP, "<== ArpProbeSendMessage\n");
  return TRUE;
}

VOID ArpProbeReceiveMessage(ADAPTER* Adapter, PUCHAR Ip, ULONG IpHeaderLength) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  if (DebugFlags() & DBG_ARP) {
    PRINT_MAC("==> ArpProbeReceiveMessage  %02x:%02x:%02x:%02x:%02x:%02x\n", Adapter->MacAddress);
  }
  // The message follows the IPv4 header as it really is, with its options,
  // and the UDP header; the caller has checked that the datagram holds it.
  const UCHAR* body = Ip + IpHeaderLength + UDP_HEADER_LENGTH;
  ARP_PROBE key;
  RtlZeroMemory(&key, sizeof(key));
  key.TargetIpAddr = WireStored32(body + offsetof(CONTROL_MESSAGE, AddrB));
  const UCHAR flags = body[offsetof(CONTROL_MESSAGE, Extra)];

  ARP_PROBE* probe = ArpProbeSearch(Adapter, &key);
  if (probe == NULL) {
    DbgPrint("Unable to find ARP probe for DADDR: %08X\n", Swap32(key.TargetIpAddr));
    return;
  }
  if (!(flags & ARP_PROBE_ANSWER)) {
    DbgPrint("Invalid flags in ARP probe: %02X\n", static_cast<ULONG>(flags));
    return;
  }

  // From here the request belongs to the snapshot alone and the record is
  // free: the hand-overs below release the Lock, and whatever runs then
  // finds no probe to age, evict or clear.
  ARP_PROBE snapshot = *probe;
  snapshot.Next = NULL;
  snapshot.Prev = NULL;
  probe->HeldPacket = NULL;
  ArpProbeRemoveEntry(Adapter, probe);

  if (flags & ARP_PROBE_SPOOF) {
    ArpProbeSpoofResponse(Adapter, &snapshot);
    ArpProbeRemovePackets(Adapter, &snapshot);
  } else if (flags & ARP_PROBE_FORWARD) {
    // The request goes out as the stack sent it; the host owns it now.
    QZPACKET* request = snapshot.HeldPacket;
    snapshot.HeldPacket = NULL;
    if (request != NULL) MPSendPacket(Adapter, request);
  } else {
    ArpProbeRemovePackets(Adapter, &snapshot);
  }
  DBGPRINT(DBG_ARP, "<==ArpProbeReceiveMessage\n");
}

VOID ArpProbeSpoofResponse(ADAPTER* Adapter, ARP_PROBE* Probe) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  const BOOLEAN trace = (DebugFlags() & DBG_ARP) != 0;
  if (trace) {
    DbgPrint("==>ArpProbeSpoofResponse\n");
    DbgPrint("Spoofing on %08X\n", WireStored32(Probe->ArpHeader + ARP_TARGET_IP));
  }
  DumpArp(Probe->ArpHeader);
  if (Probe->HeldPacket == NULL) return;
  QZPACKET* reply =
      FilterCopyPacket(Adapter, Probe->HeldPacket, Probe->FrameLength, Probe->ArpOffset, FALSE, FALSE, NULL);
  if (reply == NULL) return;

  UCHAR spoofed[ETH_ADDRESS_LENGTH];
  RtlCopyMemory(spoofed, Adapter->MacAddress, ETH_ADDRESS_LENGTH);
  spoofed[0] ^= MAC_LOCAL_BIT;

  // Only the operation and the addresses change; any VLAN tag and the
  // link header's other bytes stay as in the request.
  PUCHAR frame = static_cast<COALESCE_DESC*>(PacketPluginContext(reply))->Buffer;
  PUCHAR arp = frame + Probe->ArpOffset;
  WireWrite16(arp + ARP_OPERATION, ARP_OPERATION_REPLY);
  RtlCopyMemory(arp + ARP_TARGET_MAC, arp + ARP_SENDER_MAC, ETH_ADDRESS_LENGTH);
  if (trace) PRINT_MAC("SpoofArp DstMac %02x:%02x:%02x:%02x:%02x:%02x\n", arp + ARP_TARGET_MAC);
  RtlCopyMemory(arp + ARP_SENDER_MAC, spoofed, ETH_ADDRESS_LENGTH);
  if (trace) PRINT_MAC("SpoofArp SrcMac %02x:%02x:%02x:%02x:%02x:%02x\n", arp + ARP_SENDER_MAC);
  UCHAR asker[4];
  RtlCopyMemory(asker, arp + ARP_SENDER_IP, sizeof(asker));
  RtlCopyMemory(arp + ARP_SENDER_IP, arp + ARP_TARGET_IP, sizeof(asker));
  RtlCopyMemory(arp + ARP_TARGET_IP, asker, sizeof(asker));
  if (trace) {
    PRINT_IP("SpoofArp DstIp %02u.%02u.%02u.%02u\n", arp + ARP_TARGET_IP);
    PRINT_IP("SpoofArp SrcIp %02u.%02u.%02u.%02u\n", arp + ARP_SENDER_IP);
  }
  RtlCopyMemory(frame + ETH_DST, frame + ETH_SRC, ETH_ADDRESS_LENGTH);
  if (trace) PRINT_MAC("SpoofMac DstMac %02x:%02x:%02x:%02x:%02x:%02x\n", frame + ETH_DST);
  RtlCopyMemory(frame + ETH_SRC, spoofed, ETH_ADDRESS_LENGTH);
  if (trace) PRINT_MAC("SpoofMac SrcMac %02x:%02x:%02x:%02x:%02x:%02x\n", frame + ETH_SRC);

  PacketCompletionContext(reply) = NULL;
  PacketRecvIndication(Adapter, reply);
  DBGPRINT(DBG_ARP, "<==ArpProbeSpoofResponse\n");
}
