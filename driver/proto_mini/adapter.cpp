// A first adapter table: every binding is recorded and removed again; the
// per-adapter state, queries and tables come with the adapter lifecycle.
#include "proto_mini/adapter.h"

#include "plugin/host.h"
#include "proto_mini/lock.h"

ADAPTER* AdapterList;
ULONG AdapterCount;

VOID AdapterResetImage() {
  AdapterList = NULL;
  AdapterCount = 0;
}

namespace {

// The adapter for Binding (the first one for none), under GlobalLock.
ADAPTER* FindAdapter(QZ_BINDING Binding) {
  ADAPTER* adapter = AdapterList;
  while (adapter != NULL && Binding != NULL && adapter->BindingHandle != Binding) {
    adapter = adapter->Next;
  }
  return adapter;
}

QZ_STATUS AdapterExists(QZ_BINDING Binding) {
  RecursiveLockAcquire(&GlobalLock);
  ADAPTER* adapter = FindAdapter(Binding);
  RecursiveLockRelease(&GlobalLock);
  return adapter != NULL ? QZ_STATUS_SUCCESS : QZ_STATUS_NO_ADAPTER;
}

}  // namespace

QZ_STATUS ProcessAdapterBound(QZ_BINDING Binding) {
  PVOID memory = NULL;
  QZ_STATUS status = AllocateMemory(sizeof(ADAPTER), &memory);
  if (QZ_ERROR(status)) return status;
  ADAPTER* adapter = static_cast<ADAPTER*>(memory);
  RtlZeroMemory(adapter, sizeof(*adapter));
  adapter->BindingHandle = Binding;
  RecursiveLockAcquire(&GlobalLock);
  adapter->Next = AdapterList;
  AdapterList = adapter;
  AdapterCount++;
  RecursiveLockRelease(&GlobalLock);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS ProcessAdapterUnbound(QZ_BINDING Binding) {
  RecursiveLockAcquire(&GlobalLock);
  ADAPTER** link = &AdapterList;
  while (*link != NULL && Binding != NULL && (*link)->BindingHandle != Binding) {
    link = &(*link)->Next;
  }
  ADAPTER* adapter = *link;
  if (adapter != NULL) {
    *link = adapter->Next;
    AdapterCount--;
  }
  RecursiveLockRelease(&GlobalLock);
  if (adapter == NULL) return static_cast<QZ_STATUS>(STATUS_NOT_FOUND);
  FreeMemory(adapter);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS ProcessAddressChange(QZ_BINDING Binding) { return AdapterExists(Binding); }
QZ_STATUS ProcessWanLineUp(QZ_BINDING Binding) { return AdapterExists(Binding); }
QZ_STATUS ProcessWanLineDown(QZ_BINDING Binding) { return AdapterExists(Binding); }
QZ_STATUS ProcessMediaConnect(QZ_BINDING Binding) { return AdapterExists(Binding); }
QZ_STATUS ProcessMediaDisconnect(QZ_BINDING Binding) { return AdapterExists(Binding); }

VOID VyraRequestReplied(QZ_BINDING Binding, QZ_REQUEST* Request, LONG* Status) {
  UNREFERENCED_PARAMETER(Binding);
  UNREFERENCED_PARAMETER(Request);
  UNREFERENCED_PARAMETER(Status);
}
