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
// lost. Releases the Lock while the stack takes the frame, so GlobalLock,
// which it takes to read the table's globals, must not be held; Record is
// not read once the Lock has been released.
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
_Requires_lock_not_held_(GlobalLock)
VOID FilterSendControlMessageUDP(ADAPTER* Adapter, FILTER* Record, USHORT Type);
// A datagram from the agent's ControlPort, on the turned-around copy: Frame
// holds TotalLength bytes, the IPv4 header IpOffset bytes in. Always
// FilterActionReject: the datagram is used up here and never sent. A
// datagram that does not hold a whole message, or whose IPv4 and UDP lengths
// disagree with the frame, is dropped unread with its message. Indicates
// (held packets, resets, announcements), so the tables may change meanwhile.
_Requires_lock_held_(Adapter->Lock) _Releases_and_reacquires_lock_(Adapter->Lock)
_Requires_lock_not_held_(GlobalLock)
ULONG FilterReceiveControlMessage(ADAPTER* Adapter, PUCHAR Frame, ULONG TotalLength, ULONG IpOffset,
                                  ULONG IpHeaderLength);
// TCP option bytes in the debug output (debug bit 0x200): the label and
// Length, then at most 200 of the bytes, which the caller holds.
VOID DumpOptions(PCSTR Label, const UCHAR* Bytes, ULONG Length);
