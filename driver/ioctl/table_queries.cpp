// Requests 0x800 and 0x801 with METHOD_OUT_DIRECT: the bound adapters and
// the stored filter table, built in place in the caller's mapped buffer.
// The buffer has no alignment of its own, so every field goes in by copy.
#include <cstring>

#include "filter/filter_table.h"
#include "proto_mini/adapter_walk.h"
#include "ioctl/ioctl.h"
#include "base/debug.h"
#include "proto_mini/adapter.h"
#include "proto_mini/lock.h"

namespace {

// ADAPTER_INFO_TBL: Length, NumAdapters, AdapterOffset.
constexpr ULONG kAdapterTableLength = 12;
constexpr ULONG kNumAdaptersOffset = 4;
// ADAPTER_INFO: Length, MacAddress (and 2 bytes not written), IpAddr, then
// the offset and length of each name, then the names, each followed by two
// zero bytes.
constexpr ULONG kRecordMacAddress = 4;
constexpr ULONG kRecordIpAddr = 12;
constexpr ULONG kRecordMacNameOffset = 16;
constexpr ULONG kRecordMacNameLength = 20;
constexpr ULONG kRecordDescriptionOffset = 24;
constexpr ULONG kRecordDescriptionLength = 28;
constexpr ULONG kRecordNames = 32;
constexpr ULONG kNameTerminator = 2;
constexpr ULONG kRecordFixed = kRecordNames + 2 * kNameTerminator;

VOID PutU32(PUCHAR Out, ULONG Offset, ULONG Value) { std::memcpy(Out + Offset, &Value, sizeof(Value)); }
VOID PutU16(PUCHAR Out, ULONG Offset, USHORT Value) { std::memcpy(Out + Offset, &Value, sizeof(Value)); }

// The name's length as kept, never beyond its buffer.
ULONG NameLength(const COUNTED_NAME& Name) {
  return Name.Length < sizeof(Name.Buffer) ? Name.Length : static_cast<ULONG>(sizeof(Name.Buffer));
}

// Under the adapter's Lock; Record has RecordLength bytes.
VOID WriteAdapterRecord(PUCHAR Record, const ADAPTER* Adapter, ULONG RecordLength) {
  const ULONG n = NameLength(Adapter->MacName);
  const ULONG d = NameLength(Adapter->Description);
  PutU32(Record, 0, RecordLength);
  std::memcpy(Record + kRecordMacAddress, Adapter->MacAddress, sizeof(Adapter->MacAddress));
  PutU32(Record, kRecordIpAddr, Adapter->IpAddr);
  PutU32(Record, kRecordMacNameOffset, kRecordNames);
  PutU32(Record, kRecordMacNameLength, n + kNameTerminator);
  PutU32(Record, kRecordDescriptionOffset, kRecordNames + n + kNameTerminator);
  PutU32(Record, kRecordDescriptionLength, d + kNameTerminator);
  PUCHAR name = Record + kRecordNames;
  std::memcpy(name, Adapter->MacName.Buffer, n);
  std::memset(name + n, 0, kNameTerminator);
  PUCHAR description = name + n + kNameTerminator;
  std::memcpy(description, Adapter->Description.Buffer, d);
  std::memset(description + d, 0, kNameTerminator);
}

// The stored table as the agent reads it, field by field: bytes 30-31 of
// the header are not written. Under GlobalLock, so the agent never sees
// half of a table that is being replaced.
_Requires_lock_held_(GlobalLock)
VOID WriteFilterTable(PUCHAR Out, ULONG Rows) {
  PutU32(Out, offsetof(FILTER_TABLE_HEADER, Length), FILTER_TABLE_HEADER_LENGTH);
  PutU16(Out, offsetof(FILTER_TABLE_HEADER, FilterPort), MacBlock.FilterPort);
  PutU16(Out, offsetof(FILTER_TABLE_HEADER, ControlPort), MacBlock.ControlPort);
  PutU16(Out, offsetof(FILTER_TABLE_HEADER, PassthruPort), MacBlock.PassthruPort);
  PutU16(Out, offsetof(FILTER_TABLE_HEADER, TunnelPort), MacBlock.TunnelPort);
  PutU32(Out, offsetof(FILTER_TABLE_HEADER, NumSubnetFilters), Rows);
  PutU32(Out, offsetof(FILTER_TABLE_HEADER, SubnetFilterOffset), FILTER_TABLE_HEADER_LENGTH);
  PutU32(Out, offsetof(FILTER_TABLE_HEADER, AgentIpAddr), MacBlock.AgentIpAddr);
  std::memcpy(Out + offsetof(FILTER_TABLE_HEADER, AgentMacAddr), MacBlock.AgentMacAddr,
              sizeof(MacBlock.AgentMacAddr));
  std::memcpy(Out + FILTER_TABLE_HEADER_LENGTH, MacBlock.SubnetFilters, SUBNET_FILTER_LENGTH * Rows);
}

}  // namespace

NTSTATUS IoctlGetAdapterTable(PVOID OutputBuffer, PULONG Length) {
  PUCHAR out = static_cast<PUCHAR>(OutputBuffer);
  const ULONG outputLength = *Length;
  DBGPRINT(DBG_IOCTL, "==>IoctlGetAdapterTable\n");
  ADAPTER* adapter = NULL;
  const BOOLEAN headerFits = outputLength >= kAdapterTableLength;
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  if (headerFits) {
    PutU32(out, 0, kAdapterTableLength);
    PutU32(out, kNumAdaptersOffset, 0);
    PutU32(out, 8, kAdapterTableLength);
    // The walk takes its reference on the head under GlobalLock.
    adapter = AdapterWalkNext(NULL);
  }
  LOCK_RELEASE(&GlobalLock, "Read lock");
  if (!headerFits) {
    DBGPRINT(DBG_IOCTL, "Output buffer too small: %d\n", outputLength);
    DBGPRINT(DBG_IOCTL, "<== IoctlGetAdapterTable\n");
    return STATUS_BUFFER_TOO_SMALL;
  }
  if (adapter == NULL) {
    *Length = kAdapterTableLength;
    DBGPRINT(DBG_IOCTL, "<== IoctlGetAdapterTable\n");
    return STATUS_UNSUCCESSFUL;
  }
  ULONG size = kAdapterTableLength;
  ULONG count = 0;
  NTSTATUS status = STATUS_SUCCESS;
  while (adapter != NULL) {
    LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
    const ULONG recordLength = kRecordFixed + NameLength(adapter->MacName) + NameLength(adapter->Description);
    const ULONG start = size;
    size += recordLength;
    const BOOLEAN fits = outputLength >= size;
    if (fits) {
      WriteAdapterRecord(out + start, adapter, recordLength);
      PutU32(out, kNumAdaptersOffset, ++count);
    } else {
      // The records already written stay; the agent learns what it needs
      // through this record.
      DBGPRINT(DBG_IOCTL, "Output buffer too small: input %d needs %d\n", outputLength, size);
    }
    LOCK_RELEASE(&adapter->Lock, "Spinlock");
    if (!fits) {
      AdapterDereference(adapter);
      status = STATUS_BUFFER_TOO_SMALL;
      break;
    }
    BOOLEAN restarted = FALSE;
    adapter = AdapterWalkNext(adapter, &restarted);
    if (restarted) {
      // The walk lost its place to an unbind: the answer starts over, so
      // that it lists every adapter once.
      size = kAdapterTableLength;
      count = 0;
      PutU32(out, kNumAdaptersOffset, 0);
    }
  }
  *Length = size;
  DBGPRINT(DBG_IOCTL, "<== IoctlGetAdapterTable\n");
  return status;
}

NTSTATUS IoctlGetFilterTable(PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, PULONG Length) {
  UNREFERENCED_PARAMETER(InputBuffer);
  UNREFERENCED_PARAMETER(InputLength);
  PUCHAR out = static_cast<PUCHAR>(OutputBuffer);
  const ULONG outputLength = *Length;
  DBGPRINT(DBG_IOCTL, "==>IoctlGetFilterTable\n");
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  const ULONG rows = MacBlock.NumSubnetFilters;
  const ULONG needed = FILTER_TABLE_HEADER_LENGTH + SUBNET_FILTER_LENGTH * rows;
  const BOOLEAN fits = outputLength >= needed;
  if (fits) WriteFilterTable(out, rows);
  LOCK_RELEASE(&GlobalLock, "Read lock");
  if (!fits) {
    DBGPRINT(DBG_IOCTL, "Output buffer too small: %d\n", outputLength);
    DBGPRINT(DBG_IOCTL, "<== IoctlGetFilterTable\n");
    return STATUS_BUFFER_TOO_SMALL;
  }
  *Length = needed;
  DBGPRINT(DBG_IOCTL, "<== IoctlGetFilterTable\n");
  return STATUS_SUCCESS;
}
