// The host's send and receive hooks and their complete hooks, with the
// in-flight counters that unload drains.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"

extern LONG volatile SendHooksInFlight;     // send hook calls not yet ended
extern LONG volatile ReceiveHooksInFlight;  // receive hook calls not yet ended

QZ_STATUS VyraSend(PVOID HostContext, PVOID BindingRef, PVOID Reserved, PVOID* Replacement,
                   QZFRAGMENT** HeaderBuffer, QZPACKET** Packet);
QZ_STATUS VyraSendComplete(PVOID HostContext, QZ_BINDING Binding, PVOID Reserved, QZPACKET* P,
                           QZPACKET* N);
QZ_STATUS VyraReceive(PVOID HostContext, PVOID Reserved1, PVOID Reserved2, PVOID* Replacement);
QZ_STATUS VyraReceiveComplete(PVOID HostContext, QZ_BINDING Binding, PVOID Reserved, QZPACKET* P,
                              QZPACKET* N);

VOID HooksResetImage();
