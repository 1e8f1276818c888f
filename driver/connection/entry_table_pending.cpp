// The searches, until the connection table brings its own: the first
// active record that matches the key, in list order.
#include "base/clock.h"
#include "connection/entry_table.h"
#include "proto_mini/adapter.h"
#include "proto_mini/lock.h"

namespace {

BOOLEAN Matches(const FILTER* Record, const FILTER* Key) {
  if (Key->Flags & FILTER_MATCH_HANDLE) return Record->SIC_IP == 0 && Record->Handle == Key->Handle;
  if (Key->Flags & FILTER_MATCH_TUPLE) {
    return Record->SIC_IP == 0 && Record->DstPort == Key->DstPort && Record->SrcPort == Key->SrcPort &&
           Record->DstIpAddr == Key->DstIpAddr && Record->SrcIpAddr == Key->SrcIpAddr;
  }
  if (Key->Flags & FILTER_SIC) {
    return Record->SIC_PORT == Key->SIC_PORT && Record->SIC_IP == Key->SIC_IP &&
           (Key->SIC_LocalSvrPort == 0 || Record->SIC_LocalSvrPort == Key->SIC_LocalSvrPort);
  }
  return FALSE;
}

}  // namespace

FILTER* FilterSearchAdapter(ADAPTER* Adapter, const FILTER* Key) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  ASSERT_LOCK_HELD(&GlobalLock);
  for (FILTER* record = Adapter->FilterTable.FilterList; record != NULL; record = record->Next) {
    if (Matches(record, Key)) {
      record->LastUsed = SecondsClock();
      return record;
    }
  }
  return NULL;
}

FILTER* FilterSearch(ADAPTER* Adapter, const FILTER* Key) {
  ASSERT_LOCK_HELD(&Adapter->Lock);
  LOCK_ACQUIRE(&GlobalLock, "Read lock");
  FILTER* found = FilterSearchAdapter(Adapter, Key);
  LOCK_RELEASE(&GlobalLock, "Read lock");
  return found;
}
