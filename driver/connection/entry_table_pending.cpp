// Until the connection table is written there are no records to find, add,
// remove or hold packets on.
#include "connection/entry_table.h"

FILTER* FilterAddEntry(ADAPTER* Adapter, const FILTER* Template) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Template);
  return NULL;
}
FILTER* FilterSearch(ADAPTER* Adapter, const FILTER* Key) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Key);
  return NULL;
}
VOID FilterRemoveEntry(ADAPTER* Adapter, FILTER* Entry) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Entry);
}
VOID FilterRemovePackets(ADAPTER* Adapter, FILTER* Entry) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Entry);
}
