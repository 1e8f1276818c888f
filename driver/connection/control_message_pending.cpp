// Stands in for the control channel until it is built: a message about a
// record is a 120-byte frame with the right headers whose body carries the
// driver key and the type only, indicated to the local stack as the real
// message is (so the adapter's Lock is released while the stack takes it).
// Without an adapter address or an agent address nothing is sent.
#include "base/checksum.h"
#include "base/mac_block.h"
#include "base/wire.h"
#include "connection/control_message.h"
#include "connection/entry_table.h"
#include "proto_mini/adapter.h"

#define PENDING_FRAME_LENGTH 120
#define PENDING_TTL 60
#define PENDING_BODY_LENGTH 78
#define PENDING_BODY_TYPE 16

VOID FilterSendControlMessageUDP(ADAPTER* Adapter, FILTER* Record, USHORT Type) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  const ULONG agent = LoadRelaxed(MacBlock.AgentIpAddr);
  if (!AdapterFlagSet(Adapter, ADAPTER_HAS_IP) || agent == 0) return;
  PUCHAR frame = NULL;
  QZPACKET* packet = AllocateOwnFrame(Adapter, PENDING_FRAME_LENGTH, &frame);
  if (packet == NULL) return;
  RtlZeroMemory(frame, PENDING_FRAME_LENGTH);
  RtlCopyMemory(frame + ETH_DST, Record != NULL ? Record->LocalMac : Adapter->MacAddress, ETH_ADDRESS_LENGTH);
  RtlCopyMemory(frame + ETH_SRC, MacBlock.AgentMacAddr, ETH_ADDRESS_LENGTH);
  frame[ETH_TYPE] = ETHERTYPE_IPV4 >> 8;
  PUCHAR ip = frame + ETH_HEADER_LENGTH;
  const USHORT ipLength = PENDING_FRAME_LENGTH - ETH_HEADER_LENGTH;
  ip[IP_VERSION_LENGTH] = 0x45;
  ip[IP_TOTAL_LENGTH] = static_cast<UCHAR>(ipLength >> 8);
  ip[IP_TOTAL_LENGTH + 1] = static_cast<UCHAR>(ipLength);
  const USHORT ident = NextIpIdent();
  ip[IP_ID] = static_cast<UCHAR>(ident >> 8);
  ip[IP_ID + 1] = static_cast<UCHAR>(ident);
  ip[IP_TTL] = PENDING_TTL;
  ip[IP_PROTOCOL] = PROTOCOL_UDP;
  RtlCopyMemory(ip + IP_SRC, &agent, sizeof(agent));
  RtlCopyMemory(ip + IP_DST, &Adapter->IpAddr, sizeof(Adapter->IpAddr));
  ComputeChecksum(ip, ip + IP_CHECKSUM, NULL, IP_HEADER_LENGTH);
  PUCHAR udp = ip + IP_HEADER_LENGTH;
  const USHORT control = LoadRelaxed(MacBlock.ControlPort);
  const USHORT destination =
      Record != NULL && Record->Protocol == PROTOCOL_UDP ? LoadRelaxed(MacBlock.FilterPort) : control;
  RtlCopyMemory(udp + UDP_SRC_PORT, &control, sizeof(control));
  RtlCopyMemory(udp + UDP_DST_PORT, &destination, sizeof(destination));
  const USHORT udpLength = UDP_HEADER_LENGTH + PENDING_BODY_LENGTH;
  udp[UDP_LENGTH] = static_cast<UCHAR>(udpLength >> 8);
  udp[UDP_LENGTH + 1] = static_cast<UCHAR>(udpLength);
  PUCHAR body = udp + UDP_HEADER_LENGTH;
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  RtlCopyMemory(body, MacBlock.DriverKey, sizeof(MacBlock.DriverKey));
  LOCK_RELEASE(&GlobalLock, "Read lock");
  RtlCopyMemory(body + PENDING_BODY_TYPE, &Type, sizeof(Type));
  UCHAR pseudo[PSEUDO_HEADER_LENGTH];
  BuildPseudoHeader(pseudo, agent, Adapter->IpAddr, PROTOCOL_UDP, udpLength);
  if (ComputeChecksum(udp, udp + UDP_CHECKSUM, pseudo, udpLength) == 0) {
    udp[UDP_CHECKSUM] = 0xFF;
    udp[UDP_CHECKSUM + 1] = 0xFF;
  }
  PacketRecvIndication(Adapter, packet);
}
