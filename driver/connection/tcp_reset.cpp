// A TCP reset towards the local application, built as if the far side of
// the connection had sent it and indicated as if it had arrived.
#include "connection/tcp_reset.h"

#include "base/checksum.h"
#include "base/debug.h"
#include "base/wire.h"
#include "connection/entry_table.h"
#include "proto_mini/adapter.h"

#define RESET_IP_OFFSET ETH_HEADER_LENGTH
#define RESET_TCP_OFFSET (RESET_IP_OFFSET + IP_HEADER_LENGTH)
#define RESET_FRAME_LENGTH (RESET_TCP_OFFSET + TCP_HEADER_LENGTH)
#define RESET_TTL 60
#define RESET_WINDOW 32000
static_assert(RESET_FRAME_LENGTH == 54);

ULONG FilterResetAcknowledgment(const FILTER* Record) {
  ULONG ack = Swap32(Record->EndSeqNumber);
  if (Record->Flags & FILTER_PENDING) ack += 1;
  if (Record->CloseState & FILTER_CLOSE_APPLICATION) ack += 1;
  return Swap32(ack);
}

VOID FilterSendTcpRst(ADAPTER* Adapter, FILTER* Record) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  DBGPRINT(DBG_FILTER, "==> FilterSendTcpRst\n");
  // Held packets go whether or not the reset can be built.
  FilterRemovePackets(Adapter, Record);
  PUCHAR frame = NULL;
  QZPACKET* packet = AllocateOwnFrame(Adapter, RESET_FRAME_LENGTH, &frame);
  if (packet == NULL) return;

  RtlCopyMemory(frame + ETH_DST, Record->LocalMac, ETH_ADDRESS_LENGTH);
  RtlCopyMemory(frame + ETH_SRC, Record->RemoteMac, ETH_ADDRESS_LENGTH);
  WireWrite16(frame + ETH_TYPE, ETHERTYPE_IPV4);

  PUCHAR ip = frame + RESET_IP_OFFSET;
  RtlZeroMemory(ip, RESET_FRAME_LENGTH - RESET_IP_OFFSET);
  ip[IP_VERSION_LENGTH] = 0x45;
  WireWrite16(ip + IP_TOTAL_LENGTH, IP_HEADER_LENGTH + TCP_HEADER_LENGTH);
  WireWrite16(ip + IP_ID, NextIpIdent());
  ip[IP_TTL] = RESET_TTL;
  ip[IP_PROTOCOL] = PROTOCOL_TCP;
  WireWriteStored32(ip + IP_SRC, Record->DstIpAddr);
  WireWriteStored32(ip + IP_DST, Record->SrcIpAddr);
  ComputeChecksum(ip, ip + IP_CHECKSUM, NULL, IP_HEADER_LENGTH);

  PUCHAR tcp = frame + RESET_TCP_OFFSET;
  WireWriteStored16(tcp + TCP_SRC_PORT, Record->DstPort);
  WireWriteStored16(tcp + TCP_DST_PORT, Record->SrcPort);
  WireWriteStored32(tcp + TCP_SEQ, Record->AckNumber);
  WireWriteStored32(tcp + TCP_ACK, FilterResetAcknowledgment(Record));
  tcp[TCP_DATA_OFFSET] = (TCP_HEADER_LENGTH / 4) << 4;
  tcp[TCP_FLAGS] = TCP_RST | TCP_ACK_FLAG;
  WireWrite16(tcp + TCP_WINDOW, RESET_WINDOW);
  UCHAR pseudo[PSEUDO_HEADER_LENGTH];
  BuildPseudoHeader(pseudo, Record->DstIpAddr, Record->SrcIpAddr, PROTOCOL_TCP, TCP_HEADER_LENGTH);
  ComputeChecksum(tcp, tcp + TCP_CHECKSUM, pseudo, TCP_HEADER_LENGTH);

  // Nothing of the record is read after this: the indication releases the
  // Lock, and the record may be gone when it returns.
  PacketRecvIndication(Adapter, packet);
  DBGPRINT(DBG_FILTER, "<== FilterSendTcpRst\n");
}
