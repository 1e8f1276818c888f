// Binding: a new ADAPTER with what the host tells of the binding, its
// coalescing pool, its tables and its timer.
#include <cstring>

#include "base/debug.h"
#include "base/host.h"
#include "proto_mini/adapter.h"

#define ADDRESS_RETRY_STEP 24
#define ADDRESS_RETRY_LIMIT 240
#define FIRST_ADDRESS_OFFSET 8

ADAPTER* AdapterList;
ULONG AdapterCount;
LONG volatile AdapterRecords;

VOID AdapterResetImage() {
  AdapterList = NULL;
  AdapterCount = 0;
  AdapterRecords = 0;
  SendsOutstanding = 0;
  IndicationsOutstanding = 0;
}

namespace {

VOID TimerThunk(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                PVOID SystemSpecific3) {
  UNREFERENCED_PARAMETER(SystemSpecific1);
  UNREFERENCED_PARAMETER(SystemSpecific2);
  UNREFERENCED_PARAMETER(SystemSpecific3);
  auto* timer = static_cast<ADAPTER_TIMER*>(FunctionContext);
  timer->Routine(static_cast<ADAPTER*>(timer->Context));
}

VOID ReadMacName(ADAPTER* Adapter) {
  COUNTED_NAME& name = Adapter->MacName;
  name.MaximumLength = ADAPTER_NAME_CAPACITY;
  ULONG length = ADAPTER_NAME_CAPACITY;
  QZ_STATUS status = QzZelGetMacNameEx(Adapter->BindingHandle, name.Buffer, &length);
  // The length comes back with the terminator; one that does not fit the
  // buffer is no name.
  name.Length = (!QZ_ERROR(status) && length >= 1 && length <= ADAPTER_NAME_CAPACITY)
                    ? static_cast<USHORT>(length - 1)
                    : 0;
  name.Buffer[name.Length] = '\0';
  DBGPRINT(DBG_WARN, "%s\n", name.Buffer);

  COUNTED_NAME& description = Adapter->Description;
  description.MaximumLength = ADAPTER_NAME_CAPACITY;
  RtlStringCbPrintfA(description.Buffer, sizeof(description.Buffer), "Adapter: 0x%p",
                     static_cast<PVOID>(Adapter));
  description.Length = static_cast<USHORT>(std::strlen(description.Buffer));
  DBGPRINT(DBG_WARN, "%s\n", description.Buffer);
}

}  // namespace

QZ_STATUS ProcessAdapterBound(QZ_BINDING Binding) {
  PVOID memory = NULL;
  QZ_STATUS status = AllocateMemory(ADAPTER_RECORD_SIZE, &memory);
  if (QZ_ERROR(status)) {
    DbgPrint("malloc rc=%x in %s:%d\n", status, "ProcessAdapterBound", 940);
    return status;
  }
  auto* adapter = static_cast<ADAPTER*>(memory);
  RtlZeroMemory(adapter, ADAPTER_RECORD_SIZE);
  InterlockedIncrement(&AdapterRecords);

  adapter->BindingHandle = Binding;
  RecursiveLockInit(&adapter->Lock);
  adapter->AgingTimer.Context = adapter;
  adapter->AgingTimer.Routine = AdapterTimer;
  NdisInitializeTimer(&adapter->AgingTimer.Timer, TimerThunk, &adapter->AgingTimer);

  ULONG length = sizeof(adapter->MacAddress);
  status = GetMacAddress(Binding, adapter->MacAddress, &length);
  if (QZ_ERROR(status)) {
    RtlZeroMemory(adapter->MacAddress, sizeof(adapter->MacAddress));
    DBGPRINT(DBG_WARN, "GetMacAddress failed rc=%x; will obtain MAC at send\n", status);
  }
  const UCHAR* mac = adapter->MacAddress;
  DBGPRINT(DBG_WARN, "ProcessAdapterFound: MAC address set: %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0],
           mac[1], mac[2], mac[3], mac[4], mac[5]);

  ReadMacName(adapter);

  PVOID list = NULL;
  ULONG size = 0;
  status = QueryNetworkAddress(Binding, &list, &size);
  if (!QZ_ERROR(status) && list != NULL) {
    adapter->NetworkAddressList = list;
    // A list too short to hold an address leaves the adapter without one.
    if (size >= FIRST_ADDRESS_OFFSET + sizeof(ULONG)) {
      std::memcpy(&adapter->IpAddr, static_cast<PUCHAR>(list) + FIRST_ADDRESS_OFFSET, sizeof(ULONG));
      AdapterSetFlags(adapter, ADAPTER_HAS_IP);
    }
  }

  adapter->LinkStatus = static_cast<ULONG>(NDIS_STATUS_MEDIA_DISCONNECT);
  ULONG state = 0;
  if (!QZ_ERROR(GetMediaConnectStatus(Binding, &state)) && (state == 0 || state == 2)) {
    adapter->LinkStatus = static_cast<ULONG>(NDIS_STATUS_MEDIA_CONNECT);
  }

  AllocateCoalesceBuffers(adapter);
  FilterInit(adapter);
  FragmentInit(adapter);
  ArpProbeInit(adapter);

  AdapterReference(adapter);  // the list's reference
  AdapterReference(adapter);  // the timer's, dropped by whoever stops it for good
  LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
  NdisSetTimer(&adapter->AgingTimer.Timer, ADAPTER_TIMER_MS);
  LOCK_ACQUIRE(&GlobalLock, "Write lock");
  adapter->Next = AdapterList;
  AdapterList = adapter;
  AdapterCount++;
  LOCK_RELEASE(&GlobalLock, "Write lock");
  LOCK_RELEASE(&adapter->Lock, "Spinlock");
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS AllocateCoalesceBuffers(ADAPTER* Adapter) {
  // The queue exists even when the pool cannot be had.
  QueueInit(&Adapter->CoalesceFreeQueue);
  PVOID memory = NULL;
  Adapter->CoalesceDescLen = COALESCE_DESC_LEN;
  QZ_STATUS status = AllocateMemory(Adapter->CoalesceDescLen, &memory);
  if (QZ_ERROR(status)) {
    DbgPrint("Failed to alloc CoalesceDesc rc=%x\n", status);
    return status;
  }
  Adapter->CoalesceDesc = static_cast<COALESCE_DESC*>(memory);

  Adapter->CoalesceSliceSize = COALESCE_SLICE_SIZE;
  Adapter->CoalesceBufferLen = COALESCE_BUFFER_LEN;
  status = AllocateMemory(Adapter->CoalesceBufferLen, &memory);
  if (QZ_ERROR(status)) {
    DbgPrint("Failed to alloc CoalesceBuffer rc=%x\n", status);
    FreeMemory(Adapter->CoalesceDesc);
    Adapter->CoalesceDesc = NULL;
    return status;
  }
  Adapter->CoalesceBuffer = static_cast<PUCHAR>(memory);

  RtlZeroMemory(Adapter->CoalesceDesc, Adapter->CoalesceDescLen);
  RtlZeroMemory(Adapter->CoalesceBuffer, Adapter->CoalesceBufferLen);
  ADAPTER* pAdapter = Adapter;
  for (ULONG i = 0; i < COALESCE_SLICES; i++) {
    COALESCE_DESC* descriptor = &Adapter->CoalesceDesc[i];
    PUCHAR pBuffer = Adapter->CoalesceBuffer + i * Adapter->CoalesceSliceSize;
    ASSERT_TEXT(
        pBuffer >= pAdapter->CoalesceBuffer && pBuffer < pAdapter->CoalesceBuffer + pAdapter->CoalesceBufferLen,
        "((ULONG*)(pBuffer) >= (ULONG*)(pAdapter->CoalesceBuffer)) && ((ULONG*)(pBuffer) < "
        "(ULONG*)((pAdapter->CoalesceBuffer) + (pAdapter->CoalesceBufferLen)))");
    descriptor->Buffer = pBuffer;
    PushQueueAtTail(&Adapter->CoalesceFreeQueue, descriptor);
  }
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QueryNetworkAddress(QZ_BINDING Binding, PVOID* List, PULONG Size) {
  *List = NULL;
  *Size = 0;
  QZ_STATUS status = GetNetworkAddr(Binding, NULL, Size);
  if (status != QZ_STATUS_SUCCESS && status != QZ_STATUS_BUFFER_TOO_SMALL) {
    DbgPrint("GetNetworkAddr rc=%x in %s:%d\n", status, "QueryNetworkAddress", 435);
    return status;
  }
  if (*Size == 0) return QZ_STATUS_SUCCESS;

  // Each retry asks for 24 bytes more than the host last said it needs, in
  // case the list grows between the calls.
  PVOID buffer = NULL;
  ULONG extra = 0;
  do {
    if (extra > ADDRESS_RETRY_LIMIT) {
      DBGPRINT(DBG_WARN, "Can not get all the IPs after many attempts\n");
      FreeMemory(buffer);
      *Size = 0;
      return QZ_STATUS_SUCCESS;
    }
    if (buffer != NULL) FreeMemory(buffer);
    buffer = NULL;
    *Size += extra;
    status = AllocateMemory(*Size, &buffer);
    if (QZ_ERROR(status)) {
      DbgPrint("malloc rc=%x in %s:%d\n", status, "QueryNetworkAddress", 468);
      *Size = 0;
      return status;
    }
    status = GetNetworkAddr(Binding, buffer, Size);
    extra += ADDRESS_RETRY_STEP;
  } while (status == QZ_STATUS_BUFFER_TOO_SMALL);

  if (status == QZ_STATUS_SUCCESS) {
    *List = buffer;
    return QZ_STATUS_SUCCESS;
  }
  FreeMemory(buffer);
  *Size = 0;
  DbgPrint("GetNetworkAddr rc=%x in %s:%d\n", status, "QueryNetworkAddress", 480);
  return status;
}
