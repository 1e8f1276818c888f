// The host's status and error hooks.
#include "kernel/ndis.h"
#include "plugin/core.h"
#include "base/debug.h"
#include "proto_mini/adapter.h"

QZ_STATUS VyraStatus(QZ_BINDING Binding, ULONG Code) {
  // The handlers report their own outcome; the host is always told success.
  switch (Code) {
    case QZ_STATUS_BIND:
      ProcessAdapterBound(Binding);
      break;
    case QZ_STATUS_UNBIND:
      ProcessAdapterUnbound(Binding);
      break;
    case QZ_STATUS_ZEL_UNLOADING:
      DBGPRINT(DBG_WARN, "--QZ_STATUS_ZEL_UNLOADING--\n");
      break;
    case QZ_STATUS_ADDRESS_CHANGE:
      ProcessAddressChange(Binding);
      break;
    case static_cast<ULONG>(NDIS_STATUS_WAN_LINE_UP):
      ProcessWanLineUp(Binding);
      break;
    case static_cast<ULONG>(NDIS_STATUS_WAN_LINE_DOWN):
      ProcessWanLineDown(Binding);
      break;
    case static_cast<ULONG>(NDIS_STATUS_MEDIA_CONNECT):
      ProcessMediaConnect(Binding);
      break;
    case static_cast<ULONG>(NDIS_STATUS_MEDIA_DISCONNECT):
      ProcessMediaDisconnect(Binding);
      break;
    default:
      break;
  }
  return QZ_STATUS_SUCCESS;
}

VOID VyraError(QZ_STATUS Status, PCSTR Text) {
  DbgPrint("PLUGIN ERROR CALLED!, status =%x \n", Status);
  DbgPrint("Desciption: %s\n", Text);
}
