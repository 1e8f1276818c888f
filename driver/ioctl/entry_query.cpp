// Requests 0x803 and 0x80D with METHOD_OUT_DIRECT: the redirected
// connections of one adapter, all of them or those of the agent's handles,
// in 28-byte records or in 40-byte ones with the SIC fields. The answer is
// built in place in the caller's mapped buffer; neither buffer has an
// alignment of its own, so every field goes in and out by copy.
//
// The query is checked whole before the adapter's Lock is taken: a
// malformed one is refused with nothing searched, so no entry's LastUsed
// moves for it. Every byte read lies inside the input length: the header's
// 20 bytes, and of each query record its Length bytes and the fields a
// search reads, even where the agent's Length says less.
#include <cstddef>
#include <cstring>

#include "base/debug.h"
#include "base/wire.h"
#include "connection/entry_table.h"
#include "ioctl/ioctl.h"
#include "proto_mini/adapter.h"
#include "proto_mini/adapter_walk.h"
#include "proto_mini/lock.h"

namespace {

constexpr ULONG kHeaderLength = sizeof(FILTER_ENTRY_TBL);
constexpr ULONG kQueryRecordMax = sizeof(FILTER_ENTRY);
// A search reads Protocol and the handle at their places in the 28-byte
// form, whatever the record's Length; the handle fields end here.
constexpr ULONG kQueryFieldsEnd = offsetof(FILTER_ENTRY, DstPort) + sizeof(USHORT);

ULONG GetU32(const UCHAR* In, ULONG64 Offset) {
  ULONG value;
  std::memcpy(&value, In + Offset, sizeof(value));
  return value;
}
USHORT GetU16(const UCHAR* In, ULONG64 Offset) {
  USHORT value;
  std::memcpy(&value, In + Offset, sizeof(value));
  return value;
}
VOID PutU32(PUCHAR Out, ULONG Offset, ULONG Value) { std::memcpy(Out + Offset, &Value, sizeof(Value)); }
VOID PutU16(PUCHAR Out, ULONG Offset, USHORT Value) { std::memcpy(Out + Offset, &Value, sizeof(Value)); }

// The fields of the header, read whole: the method and the records are
// taken from the input even when its Length covers less of it.
struct QUERY {
  const UCHAR* In;
  ULONG InputLength;
  ULONG HeaderLength;
  ULONG AdapterIpAddr;
  ULONG SearchMethod;
  ULONG NumEntries;
  ULONG EntryOffset;
};

BOOLEAN SearchesRecords(const QUERY& Query) {
  return Query.SearchMethod == FILTER_ENTRY_SEARCH_DST_PORT || Query.SearchMethod == FILTER_ENTRY_SEARCH_PROXY_PORT;
}

// The first adapter of the list with the address, with the walk's reference
// kept on it: the record stays in memory until the query dereferences it,
// even if the adapter is unbound meanwhile. The address is compared under
// the adapter's Lock, where the packet path and the address events change
// it; GlobalLock is never held while that Lock is taken.
_Requires_lock_not_held_(GlobalLock)
ADAPTER* FindAdapterByAddress(ULONG IpAddr) {
  ADAPTER* adapter = AdapterWalkNext(NULL);
  while (adapter != NULL) {
    LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
    const BOOLEAN match = adapter->IpAddr == IpAddr;
    LOCK_RELEASE(&adapter->Lock, "Spinlock");
    if (match) break;
    adapter = AdapterWalkNext(adapter);
  }
  return adapter;
}

// The Length of the record at Offset goes through the format test.
BOOLEAN RecordLengthValid(ULONG Length) {
  if (Length > kQueryRecordMax) {
    DBGPRINT(DBG_IOCTL,
             "Input buffer is not in correct format. pFilterEntryIn->Length = %d which is greater than expected "
             "%d.\n",
             Length, kQueryRecordMax);
    return FALSE;
  }
  return TRUE;
}

// The input reaches End; a query that points past it is refused.
BOOLEAN InputHolds(ULONG InputLength, ULONG64 End) {
  if (End > InputLength) {
    DBGPRINT(DBG_IOCTL, "Input buffer too small: input %d needs %llu\n", InputLength,
             static_cast<unsigned long long>(End));
    return FALSE;
  }
  return TRUE;
}

// Every query record that methods 1 and 2 will read, each Length bytes
// after the previous one. A Length of 0 repeats the record, so the walk
// ends there; otherwise each step moves forward inside the input, and the
// walk is bounded by the input's length, whatever NumEntries says.
BOOLEAN QueryRecordsValid(const QUERY& Query) {
  ULONG64 at = Query.EntryOffset;
  for (ULONG i = 0; i < Query.NumEntries; i++) {
    if (!InputHolds(Query.InputLength, at + sizeof(ULONG))) return FALSE;
    const ULONG length = GetU32(Query.In, at);
    if (!RecordLengthValid(length)) return FALSE;
    if (!InputHolds(Query.InputLength, at + (length > kQueryFieldsEnd ? length : kQueryFieldsEnd))) return FALSE;
    if (length == 0) break;
    at += length;
  }
  return TRUE;
}

// The output header: the input's first HeaderLength bytes over 20 zero
// bytes, then the answer's own Length, count and offset.
VOID WriteHeader(PUCHAR Out, const QUERY& Query) {
  std::memset(Out, 0, kHeaderLength);
  std::memcpy(Out, Query.In, Query.HeaderLength);
  PutU32(Out, offsetof(FILTER_ENTRY_TBL, Length), kHeaderLength);
  PutU32(Out, offsetof(FILTER_ENTRY_TBL, NumEntries), 0);
  PutU32(Out, offsetof(FILTER_ENTRY_TBL, EntryOffset), kHeaderLength);
}

// The connection's own fields, common to both record forms.
VOID WriteEntryFields(PUCHAR Record, const FILTER* Entry) {
  PutU32(Record, offsetof(FILTER_ENTRY, SrcIpAddr), Entry->SrcIpAddr);
  PutU32(Record, offsetof(FILTER_ENTRY, DstIpAddr), Entry->DstIpAddr);
  PutU16(Record, offsetof(FILTER_ENTRY, ProxyPort), Entry->ProxyPort);
  PutU16(Record, offsetof(FILTER_ENTRY, DstPort), Entry->DstPort);
  PutU16(Record, offsetof(FILTER_ENTRY, SrcPort), Entry->SrcPort);
}

// Method 0: a record per entry of the adapter, in list order. FALSE when
// the output is full.
_Requires_lock_held_(Adapter->Lock)
BOOLEAN WriteAllEntries(ADAPTER* Adapter, PUCHAR Out, ULONG OutputLength, ULONG RecordLength, ULONG64* Size) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  ULONG count = 0;
  for (const FILTER* entry = Adapter->FilterTable.FilterList; entry != NULL; entry = entry->Next) {
    const ULONG64 start = *Size;
    *Size += RecordLength;
    if (OutputLength < *Size) return FALSE;
    PUCHAR record = Out + start;
    std::memset(record, 0, RecordLength);
    PutU32(record, offsetof(FILTER_ENTRY, Length), RecordLength);
    PutU32(record, offsetof(FILTER_ENTRY, Flags), FILTER_ENTRY_FOUND);
    record[offsetof(FILTER_ENTRY, Protocol)] = entry->EntryProtocol;
    WriteEntryFields(record, entry);
    if (RecordLength == sizeof(FILTER_ENTRY_EX)) {
      PutU32(record, offsetof(FILTER_ENTRY_EX, SIC_IP), entry->SIC_IP);
      PutU16(record, offsetof(FILTER_ENTRY_EX, SIC_PORT), entry->SIC_PORT);
      PutU16(record, offsetof(FILTER_ENTRY_EX, SIC_LocalSvrPort), entry->SIC_LocalSvrPort);
      PutU16(record, offsetof(FILTER_ENTRY_EX, CloseState), entry->CloseState);
    }
    PutU32(Out, offsetof(FILTER_ENTRY_TBL, NumEntries), ++count);
  }
  return TRUE;
}

// Methods 1 and 2: a record per query record, found or not; a found
// entry's fields replace the query's, and its LastUsed becomes now. The
// records were checked before the Lock was taken. FALSE when the output is
// full.
_Requires_lock_held_(Adapter->Lock) _Requires_lock_not_held_(GlobalLock)
BOOLEAN WriteSearchedEntries(ADAPTER* Adapter, const QUERY& Query, PUCHAR Out, ULONG OutputLength,
                             ULONG RecordLength, ULONG64* Size) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  const ULONG handleField = Query.SearchMethod == FILTER_ENTRY_SEARCH_DST_PORT ? offsetof(FILTER_ENTRY, DstPort)
                                                                                : offsetof(FILTER_ENTRY, ProxyPort);
  ULONG64 at = Query.EntryOffset;
  for (ULONG i = 0; i < Query.NumEntries; i++) {
    const ULONG64 start = *Size;
    *Size += RecordLength;
    if (OutputLength < *Size) return FALSE;
    const ULONG length = GetU32(Query.In, at);
    PUCHAR record = Out + start;
    std::memset(record, 0, RecordLength);
    std::memcpy(record, Query.In + at, length);
    PutU32(record, offsetof(FILTER_ENTRY, Length), RecordLength);
    PutU32(record, offsetof(FILTER_ENTRY, Flags), 0);
    FILTER key = {};
    key.Protocol = Query.In[at + offsetof(FILTER_ENTRY, Protocol)];
    key.Handle = GetU16(Query.In, at + handleField);
    key.Flags = FILTER_MATCH_HANDLE;
    // FilterSearch takes GlobalLock under this Lock and never lets go of
    // it, so the entry found stays as it is while it is copied.
    const FILTER* entry = FilterSearch(Adapter, &key);
    if (entry != NULL) {
      PutU32(record, offsetof(FILTER_ENTRY, Flags), FILTER_ENTRY_FOUND);
      WriteEntryFields(record, entry);
    }
    PutU32(Out, offsetof(FILTER_ENTRY_TBL, NumEntries), i + 1);
    at += length;
  }
  return TRUE;
}

// The header's own Length; looked at only once the adapter is found.
NTSTATUS CheckHeaderLength(const QUERY& Query) {
  if (Query.HeaderLength > kHeaderLength) {
    DBGPRINT(DBG_IOCTL,
             "Input buffer is not in correct format. pFilterEntryTblIn->Length = %d which is greater than "
             "expected %d.\n",
             Query.HeaderLength, kHeaderLength);
    return STATUS_INVALID_PARAMETER;
  }
  return STATUS_SUCCESS;
}

// The records' format and the method, all before the Lock is taken, so
// that a malformed query searches nothing. STATUS_SUCCESS when the query
// may be answered.
NTSTATUS CheckRecords(const QUERY& Query) {
  // The first record's Length is tested whatever the method, when the
  // input holds it; a query that lists everything needs no record at all.
  const ULONG64 first = Query.EntryOffset;
  if (first + sizeof(ULONG) <= Query.InputLength && !RecordLengthValid(GetU32(Query.In, first))) {
    return STATUS_INVALID_PARAMETER;
  }
  if (Query.SearchMethod != FILTER_ENTRY_SEARCH_ALL && !SearchesRecords(Query)) {
    DBGPRINT(DBG_IOCTL, "Invalid search method: %08X\n", Query.SearchMethod);
    return STATUS_INVALID_PARAMETER;
  }
  if (SearchesRecords(Query) && !QueryRecordsValid(Query)) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

}  // namespace

// Who keeps what alive: the adapter, the walk's reference until the end;
// the entries, the adapter's Lock, held from the first record written to
// the last. Nothing here hands a frame to the host, so the Lock is never
// let go in between.
_Requires_lock_not_held_(GlobalLock)
NTSTATUS IoctlGetFilterEntries(PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer, PULONG Length,
                               BOOLEAN Extended) {
  PUCHAR out = static_cast<PUCHAR>(OutputBuffer);
  const ULONG outputLength = *Length;
  const ULONG recordLength = Extended ? sizeof(FILTER_ENTRY_EX) : sizeof(FILTER_ENTRY);
  DBGPRINT(DBG_IOCTL, "==>IoctlGetFilterEntries\n");
  NTSTATUS status = STATUS_SUCCESS;
  ADAPTER* adapter = NULL;
  QUERY query = {};
  ULONG64 size = kHeaderLength;
  if (!InputHolds(InputLength, kHeaderLength)) {
    status = STATUS_INVALID_PARAMETER;
    goto Exit;
  }
  query.In = static_cast<const UCHAR*>(InputBuffer);
  query.InputLength = InputLength;
  query.HeaderLength = GetU32(query.In, offsetof(FILTER_ENTRY_TBL, Length));
  query.AdapterIpAddr = GetU32(query.In, offsetof(FILTER_ENTRY_TBL, AdapterIpAddr));
  query.SearchMethod = GetU32(query.In, offsetof(FILTER_ENTRY_TBL, SearchMethod));
  query.NumEntries = GetU32(query.In, offsetof(FILTER_ENTRY_TBL, NumEntries));
  query.EntryOffset = GetU32(query.In, offsetof(FILTER_ENTRY_TBL, EntryOffset));

  adapter = FindAdapterByAddress(query.AdapterIpAddr);
  if (adapter == NULL) {
    DBGPRINT(DBG_IOCTL, "Could not find target IP address: %08X\n", Swap32(query.AdapterIpAddr));
    status = STATUS_INVALID_PARAMETER;
    goto Exit;
  }
  status = CheckHeaderLength(query);
  if (!NT_SUCCESS(status)) goto Exit;
  if (outputLength < kHeaderLength) {
    DBGPRINT(DBG_IOCTL, "Output buffer too small: %d\n", outputLength);
    status = STATUS_BUFFER_TOO_SMALL;
    goto Exit;
  }
  WriteHeader(out, query);
  status = CheckRecords(query);
  if (!NT_SUCCESS(status)) goto Exit;

  {
    LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
    const BOOLEAN fits = query.SearchMethod == FILTER_ENTRY_SEARCH_ALL
                             ? WriteAllEntries(adapter, out, outputLength, recordLength, &size)
                             : WriteSearchedEntries(adapter, query, out, outputLength, recordLength, &size);
    if (!fits) {
      // The records already written stay; the length variable keeps the
      // output length.
      DBGPRINT(DBG_IOCTL, "Output buffer too small: %d\n", outputLength);
      status = STATUS_BUFFER_TOO_SMALL;
    }
    LOCK_RELEASE(&adapter->Lock, "Spinlock");
  }
  if (NT_SUCCESS(status)) *Length = static_cast<ULONG>(size);

Exit:
  if (adapter != NULL) AdapterDereference(adapter);
  DBGPRINT(DBG_IOCTL, "<== IoctlGetFilterEntries\n");
  return status;
}
