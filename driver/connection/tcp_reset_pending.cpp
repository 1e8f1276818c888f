// Stands in for the TCP reset until it is built: the held packets go, no
// reset is sent.
#include "connection/entry_table.h"
#include "connection/tcp_reset.h"

VOID FilterSendTcpRst(ADAPTER* Adapter, FILTER* Record) { FilterRemovePackets(Adapter, Record); }
