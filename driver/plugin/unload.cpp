// The two-stage unload: detach and drain, then disable, unregister and
// release, with the pauses the host needs between them.
#include "entry/hooks.h"
#include "kernel/ndis.h"
#include "plugin/core.h"
#include "plugin/host.h"
#include "plugin/mac_block.h"
#include "plugin/tagged_alloc.h"
#include "proto_mini/adapter.h"

#define PAUSE_MS 3000
#define POLL_MS 1000

namespace {

LONG volatile PauseFlag;
NDIS_TIMER PauseTimer;

VOID PauseTimerRoutine(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                       PVOID SystemSpecific3) {
  UNREFERENCED_PARAMETER(SystemSpecific1);
  UNREFERENCED_PARAMETER(SystemSpecific2);
  UNREFERENCED_PARAMETER(SystemSpecific3);
  InterlockedExchange(static_cast<LONG volatile*>(FunctionContext), 0);
}

// Polls an event nobody sets, so the only wait is the timed one.
VOID PollWait() {
  NDIS_EVENT never;
  NdisInitializeEvent(&never);
  NdisWaitEvent(&never, POLL_MS);
}

VOID Pause() {
  InterlockedExchange(&PauseFlag, 1);
  NdisInitializeTimer(&PauseTimer, PauseTimerRoutine, const_cast<LONG*>(&PauseFlag));
  NdisSetTimer(&PauseTimer, PAUSE_MS);
  while (InterlockedCompareExchange(&PauseFlag, 0, 0) != 0) PollWait();
}

// Leaves Counter at 1 once nothing it counts is in flight.
VOID Drain(LONG volatile* Counter) {
  while (InterlockedIncrement(Counter) != 1) {
    InterlockedDecrement(Counter);
    PollWait();
  }
}

QZ_STATUS RemovePluginFromFilter() {
  QZ_STATUS status = QZ_STATUS_SUCCESS;
  if (FilterHandle != NULL) {
    status = QzZelDetachFilter(FilterHandle);
    if (QZ_ERROR(status)) DbgPrint("QzZelDetachFilter() failed! w/ rc=%08x\n", status);
  }
  return status;
}

}  // namespace

QZ_STATUS PluginUnload() {
  DBGPRINT(DBG_LOAD, "PluginUnload()\n");
  QZ_STATUS status = RemovePluginFromFilter();
  DBGPRINT(DBG_LOAD, "RemovePluginFromFilter rc=%08x\n", status);
  if (QZ_ERROR(status)) DbgPrint("RemovePluginFromFilter() failed! w/ rc=%x\n", status);

  Drain(&SendHooksInFlight);
  Drain(&ReceiveHooksInFlight);
  Drain(&SendsOutstanding);
  Drain(&IndicationsOutstanding);

  DeleteAdapters();
  // Out of the list is not yet freed: a timer routine in flight holds the
  // last reference of its adapter until it returns.
  while (InterlockedCompareExchange(&AdapterRecords, 0, 0) != 0) PollWait();
  DBGPRINT(DBG_LOAD, "PluginUnload - end\n");
  return QZ_STATUS_SUCCESS;
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject) {
  UNREFERENCED_PARAMETER(DriverObject);
  if (Plugin != NULL) {
    PluginUnload();
    DisablePlugin();
    Pause();
    UnregisterPlugin();
    Plugin->HostBlock = NULL;
    Pause();
    TaggedFree(Plugin->Characteristics);
    TaggedFree(Plugin->Name->Buffer);
    TaggedFree(Plugin->Name);
    TaggedFree(Plugin);
  }
  IoDeleteSymbolicLink(&LinkName);
  TaggedFree(LinkName.Buffer);
  TaggedFree(DeviceName.Buffer);
  LinkName = UNICODE_STRING{};
  DeviceName = UNICODE_STRING{};
  IoDeleteDevice(ControlDevice);
  Plugin = NULL;
  ControlDevice = NULL;
  if (HostFileObject != NULL) ObDereferenceObject(HostFileObject);
  HostFileObject = NULL;
}
