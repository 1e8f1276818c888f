// Until the connection table exists no adapter has an entry to find.
#include "connection/entry_table.h"

FILTER* FilterSearch(ADAPTER* Adapter, const FILTER* Key) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Key);
  return NULL;
}
