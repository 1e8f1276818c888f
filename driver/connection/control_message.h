// The control channel with the agent: 78-byte control messages carried as
// UDP payloads between the agent's ControlPort and the adapter's address.
#pragma once

#include "base/contract.h"
#include "host/qz.h"
#include "kernel/ntos.h"

struct ADAPTER;
struct FILTER;

// Builds the 120-byte frame of a message of Type about Record (or none)
// and indicates it to the local stack; a message that cannot be built is
// lost. Releases the Lock while the stack takes the frame.
_Requires_lock_held_(Adapter->Lock)
VOID FilterSendControlMessageUDP(ADAPTER* Adapter, FILTER* Record, USHORT Type);
// A datagram from the agent's ControlPort, on the turned-around copy: Frame
// holds TotalLength bytes, the IPv4 header IpOffset bytes in. Always
// FilterActionReject: the datagram is used up here and never sent.
_Requires_lock_held_(Adapter->Lock)
ULONG FilterReceiveControlMessage(ADAPTER* Adapter, PUCHAR Frame, ULONG TotalLength, ULONG IpOffset,
                                  ULONG IpHeaderLength);
// TCP option bytes in the debug output.
VOID DumpOptions(PCSTR Label, const UCHAR* Bytes, ULONG Length);
