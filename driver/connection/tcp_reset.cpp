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

namespace {

VOID PutBe16(PUCHAR At, USHORT Value) {
  At[0] = static_cast<UCHAR>(Value >> 8);
  At[1] = static_cast<UCHAR>(Value);
}
VOID PutStored16(PUCHAR At, USHORT Value) { RtlCopyMemory(At, &Value, sizeof(Value)); }
VOID PutStored32(PUCHAR At, ULONG Value) { RtlCopyMemory(At, &Value, sizeof(Value)); }

}  // namespace

ULONG FilterResetAcknowledgment(const FILTER* Record) {
  ULONG ack = __builtin_bswap32(Record->EndSeqNumber);
  if (Record->Flags & FILTER_PENDING) ack += 1;
  if (Record->CloseState & FILTER_CLOSE_APPLICATION) ack += 1;
  return __builtin_bswap32(ack);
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
  PutBe16(frame + ETH_TYPE, ETHERTYPE_IPV4);

  PUCHAR ip = frame + RESET_IP_OFFSET;
  RtlZeroMemory(ip, RESET_FRAME_LENGTH - RESET_IP_OFFSET);
  ip[IP_VERSION_LENGTH] = 0x45;
  PutBe16(ip + IP_TOTAL_LENGTH, IP_HEADER_LENGTH + TCP_HEADER_LENGTH);
  PutBe16(ip + IP_ID, NextIpIdent());
  ip[IP_TTL] = RESET_TTL;
  ip[IP_PROTOCOL] = PROTOCOL_TCP;
  PutStored32(ip + IP_SRC, Record->DstIpAddr);
  PutStored32(ip + IP_DST, Record->SrcIpAddr);
  ComputeChecksum(ip, ip + IP_CHECKSUM, NULL, IP_HEADER_LENGTH);

  PUCHAR tcp = frame + RESET_TCP_OFFSET;
  PutStored16(tcp + TCP_SRC_PORT, Record->DstPort);
  PutStored16(tcp + TCP_DST_PORT, Record->SrcPort);
  PutStored32(tcp + TCP_SEQ, Record->AckNumber);
  PutStored32(tcp + TCP_ACK, FilterResetAcknowledgment(Record));
  tcp[TCP_DATA_OFFSET] = (TCP_HEADER_LENGTH / 4) << 4;
  tcp[TCP_FLAGS] = TCP_RST | TCP_ACK_FLAG;
  PutBe16(tcp + TCP_WINDOW, RESET_WINDOW);
  UCHAR pseudo[PSEUDO_HEADER_LENGTH];
  BuildPseudoHeader(pseudo, Record->DstIpAddr, Record->SrcIpAddr, PROTOCOL_TCP, TCP_HEADER_LENGTH);
  ComputeChecksum(tcp, tcp + TCP_CHECKSUM, pseudo, TCP_HEADER_LENGTH);

  // Nothing of the record is read after this: the indication releases the
  // Lock, and the record may be gone when it returns.
  PacketRecvIndication(Adapter, packet);
  DBGPRINT(DBG_FILTER, "<== FilterSendTcpRst\n");
}
