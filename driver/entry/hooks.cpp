#include "entry/hooks.h"

#include "plugin/host.h"

LONG volatile SendHooksInFlight;
LONG volatile ReceiveHooksInFlight;
LONG volatile SendsOutstanding;
LONG volatile IndicationsOutstanding;

VOID HooksResetImage() {
  SendHooksInFlight = 0;
  ReceiveHooksInFlight = 0;
  SendsOutstanding = 0;
  IndicationsOutstanding = 0;
}

namespace {

// A packet the plug-in handed over comes back with its MAC buffer in N's
// IpHeader field; all three go.
VOID FreeReturnedPair(QZPACKET* P, QZPACKET* N) {
  FreeBuffer(static_cast<QZFRAGMENT*>(PacketIpHeader(N)), 1);
  FreePacket(N, 1);
  FreePacket(P, 1);
}

}  // namespace

QZ_STATUS VyraSend(PVOID HostContext, PVOID BindingRef, PVOID Reserved, PVOID* Replacement,
                   QZFRAGMENT** HeaderBuffer, QZPACKET** Packet) {
  UNREFERENCED_PARAMETER(HostContext);
  UNREFERENCED_PARAMETER(BindingRef);
  UNREFERENCED_PARAMETER(Reserved);
  UNREFERENCED_PARAMETER(HeaderBuffer);
  UNREFERENCED_PARAMETER(Packet);
  *Replacement = NULL;
  InterlockedIncrement(&SendHooksInFlight);
  // No filter table exists yet, so every frame passes untouched; the count
  // stays raised until the host ends the hook with a complete call.
  return QZ_STATUS_PACKET_PASS;
}

QZ_STATUS VyraSendComplete(PVOID HostContext, QZ_BINDING Binding, PVOID Reserved, QZPACKET* P,
                           QZPACKET* N) {
  UNREFERENCED_PARAMETER(HostContext);
  UNREFERENCED_PARAMETER(Binding);
  UNREFERENCED_PARAMETER(Reserved);
  if (P == NULL) {
    InterlockedDecrement(&SendHooksInFlight);
    return QZ_STATUS_PACKET_PASS;
  }
  FreeReturnedPair(P, N);
  InterlockedDecrement(&SendsOutstanding);
  return QZ_STATUS_PACKET_PASS;
}

QZ_STATUS VyraReceive(PVOID HostContext, PVOID Reserved1, PVOID Reserved2, PVOID* Replacement) {
  UNREFERENCED_PARAMETER(HostContext);
  UNREFERENCED_PARAMETER(Reserved1);
  UNREFERENCED_PARAMETER(Reserved2);
  *Replacement = NULL;
  InterlockedIncrement(&ReceiveHooksInFlight);
  return QZ_STATUS_PACKET_PASS;
}

QZ_STATUS VyraReceiveComplete(PVOID HostContext, QZ_BINDING Binding, PVOID Reserved, QZPACKET* P,
                              QZPACKET* N) {
  UNREFERENCED_PARAMETER(HostContext);
  UNREFERENCED_PARAMETER(Binding);
  UNREFERENCED_PARAMETER(Reserved);
  if (P == NULL) {
    InterlockedDecrement(&ReceiveHooksInFlight);
    return QZ_STATUS_PACKET_PASS;
  }
  FreeReturnedPair(P, N);
  InterlockedDecrement(&IndicationsOutstanding);
  return QZ_STATUS_PACKET_PASS;
}
