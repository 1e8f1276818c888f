// The walk over the adapter list for whoever visits every adapter (the
// control requests). An adapter's Lock may not be taken under GlobalLock, so
// the walk holds a reference on the adapter it is at instead: the record
// stays in memory while the request works on it under its Lock, even if the
// adapter is unbound meanwhile.
#pragma once

#include "proto_mini/adapter.h"

// The adapter after Current (the first of the list for none), with a
// reference taken; Current's reference is dropped. None at the end of the
// list. When Current has left the list meanwhile, the walk goes on with the
// adapter that followed it if that one is still linked; otherwise its place
// is lost and the walk starts over from the head, with *Restarted set.
ADAPTER* AdapterWalkNext(ADAPTER* Current, PBOOLEAN Restarted = NULL);
