// The connection record's key and MAC addresses read from a turned-around
// copy, shared by TCP and UDP redirection: ip's source is the original
// destination, its destination the original source; the ports are still
// the application's.
#pragma once

#include "base/wire.h"
#include "connection/entry_table.h"

// A zero-filled key with the protocol, the original addresses and the
// ports; TCP and UDP keep their ports at the same offsets.
inline VOID RedirectBuildKey(FILTER* Key, UCHAR Protocol, const UCHAR* Ip, const UCHAR* Transport) {
  static_assert(TCP_SRC_PORT == UDP_SRC_PORT && TCP_DST_PORT == UDP_DST_PORT);
  RtlZeroMemory(Key, sizeof(*Key));
  Key->Protocol = Protocol;
  Key->EntryProtocol = Protocol;
  Key->SrcIpAddr = WireStored32(Ip + IP_DST);
  Key->DstIpAddr = WireStored32(Ip + IP_SRC);
  Key->SrcPort = WireStored16(Transport + TCP_SRC_PORT);
  Key->DstPort = WireStored16(Transport + TCP_DST_PORT);
}

// LocalMac is the application's side: the copy's destination after the
// turn-around.
inline VOID RedirectSaveMacs(FILTER* Record, const UCHAR* Frame) {
  RtlCopyMemory(Record->LocalMac, Frame + ETH_DST, ETH_ADDRESS_LENGTH);
  RtlCopyMemory(Record->RemoteMac, Frame + ETH_SRC, ETH_ADDRESS_LENGTH);
}
