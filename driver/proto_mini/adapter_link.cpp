// The host's link and address events, and its replies to requests.
#include <cstring>

#include "base/host.h"
#include "proto_mini/adapter.h"

#define FIRST_ADDRESS_OFFSET 8

namespace {

enum LinkHandler { AddressChange, WanLineUp, WanLineDown };

// Refreshes the address list; TRUE when it holds an address.
QZ_STATUS UpdateAddresses(ADAPTER* Adapter, PBOOLEAN HasAddress) {
  PVOID list = NULL;
  ULONG size = 0;
  QZ_STATUS status = QueryNetworkAddress(Adapter->BindingHandle, &list, &size);
  if (QZ_ERROR(status)) return status;
  if (Adapter->NetworkAddressList != NULL) FreeMemory(Adapter->NetworkAddressList);
  Adapter->NetworkAddressList = list;
  *HasAddress = list != NULL && size >= FIRST_ADDRESS_OFFSET + sizeof(ULONG);
  if (*HasAddress) {
    std::memcpy(&Adapter->IpAddr, static_cast<PUCHAR>(list) + FIRST_ADDRESS_OFFSET, sizeof(ULONG));
    AdapterSetFlags(Adapter, ADAPTER_HAS_IP);
  } else {
    if (list != NULL) FreeMemory(list);
    Adapter->NetworkAddressList = NULL;
    AdapterClearFlags(Adapter, ADAPTER_HAS_IP);
    Adapter->IpAddr = 0;
  }
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS AddressEvent(QZ_BINDING Binding, LinkHandler Handler) {
  ADAPTER* adapter = AdapterLookup(Binding);
  if (adapter == NULL) return QZ_STATUS_NO_ADAPTER;
  LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
  BOOLEAN hasAddress = FALSE;
  QZ_STATUS status = UpdateAddresses(adapter, &hasAddress);
  if (!QZ_ERROR(status) && Handler != AddressChange) {
    const ULONG lineUp = static_cast<ULONG>(NDIS_STATUS_WAN_LINE_UP);
    if (hasAddress) {
      if (adapter->LinkStatus != lineUp) {
        adapter->LinkStatus = lineUp;
        // Only a line that comes up starts the tables afresh.
        if (Handler == WanLineUp) AdapterClearEntries(adapter);
        AdapterSetFlags(adapter, ADAPTER_WAN_UP);
      }
    } else {
      if (Handler == WanLineUp) DBGPRINT(DBG_WARN, "Warning: LINE UP with no IP\n");
      AdapterClearFlags(adapter, ADAPTER_HAS_IP | ADAPTER_WAN_UP);
      adapter->IpAddr = 0;
      adapter->LinkStatus = static_cast<ULONG>(NDIS_STATUS_WAN_LINE_DOWN);
      AdapterClearEntries(adapter);
    }
  }
  LOCK_RELEASE(&adapter->Lock, "Spinlock");
  AdapterDereference(adapter);
  return status;
}

QZ_STATUS MediaEvent(QZ_BINDING Binding, NDIS_STATUS Link) {
  ADAPTER* adapter = AdapterLookup(Binding);
  if (adapter == NULL) return QZ_STATUS_NO_ADAPTER;
  LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
  if (adapter->LinkStatus != static_cast<ULONG>(Link)) {
    AdapterClearEntries(adapter);
    adapter->LinkStatus = static_cast<ULONG>(Link);
  }
  LOCK_RELEASE(&adapter->Lock, "Spinlock");
  AdapterDereference(adapter);
  return QZ_STATUS_SUCCESS;
}

}  // namespace

QZ_STATUS ProcessAddressChange(QZ_BINDING Binding) { return AddressEvent(Binding, AddressChange); }
QZ_STATUS ProcessWanLineUp(QZ_BINDING Binding) { return AddressEvent(Binding, WanLineUp); }
QZ_STATUS ProcessWanLineDown(QZ_BINDING Binding) { return AddressEvent(Binding, WanLineDown); }
QZ_STATUS ProcessMediaConnect(QZ_BINDING Binding) { return MediaEvent(Binding, NDIS_STATUS_MEDIA_CONNECT); }
QZ_STATUS ProcessMediaDisconnect(QZ_BINDING Binding) {
  return MediaEvent(Binding, NDIS_STATUS_MEDIA_DISCONNECT);
}

VOID VyraRequestReplied(QZ_BINDING Binding, QZ_REQUEST* Request, LONG* Status) {
  if (*Status != 0 || Request->Oid != OID_802_3_CURRENT_ADDRESS) return;
  // A reply shorter than an address leaves the one we have.
  if (Request->InformationBuffer == NULL || Request->InformationBufferLength < 6) return;
  ADAPTER* adapter = AdapterLookup(Binding);
  if (adapter == NULL) return;
  // Under the Lock, where the frames of the plug-in's own and the adapter
  // table read it.
  UCHAR mac[6];
  std::memcpy(mac, Request->InformationBuffer, sizeof(mac));
  LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
  std::memcpy(adapter->MacAddress, mac, sizeof(mac));
  LOCK_RELEASE(&adapter->Lock, "Spinlock");
  DBGPRINT(DBG_WARN, "VyraRequestReplied: MAC address set: %X:   %02x:%02x:%02x:%02x:%02x:%02x\n",
           static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(adapter)), mac[0], mac[1], mac[2], mac[3], mac[4],
           mac[5]);
  AdapterDereference(adapter);
}
