// Adapters: one per host binding the plug-in works on.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"

struct ADAPTER {
  ADAPTER* Next;
  QZ_BINDING BindingHandle;
};

extern ADAPTER* AdapterList;  // newest first; changed under GlobalLock
extern ULONG AdapterCount;

QZ_STATUS ProcessAdapterBound(QZ_BINDING Binding);
// Binding none unbinds the first adapter of the list. STATUS_NOT_FOUND when
// no adapter matches.
QZ_STATUS ProcessAdapterUnbound(QZ_BINDING Binding);
QZ_STATUS ProcessAddressChange(QZ_BINDING Binding);
QZ_STATUS ProcessWanLineUp(QZ_BINDING Binding);
QZ_STATUS ProcessWanLineDown(QZ_BINDING Binding);
QZ_STATUS ProcessMediaConnect(QZ_BINDING Binding);
QZ_STATUS ProcessMediaDisconnect(QZ_BINDING Binding);
VOID VyraRequestReplied(QZ_BINDING Binding, QZ_REQUEST* Request, LONG* Status);

VOID AdapterResetImage();
