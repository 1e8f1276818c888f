// Until the connection table exists there are no entries to set up, age or
// clear.
#include "connection/entry_table.h"

VOID FilterInit(ADAPTER* Adapter) { UNREFERENCED_PARAMETER(Adapter); }
VOID FilterCheckEntries(ADAPTER* Adapter) { UNREFERENCED_PARAMETER(Adapter); }
VOID FilterClearEntries(ADAPTER* Adapter) { UNREFERENCED_PARAMETER(Adapter); }
