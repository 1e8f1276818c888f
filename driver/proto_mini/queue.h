// QUEUE: a locked singly linked queue whose elements link through their
// first pointer-sized word; and the coalescing descriptors that travel on it.
#pragma once

#include "host/qz.h"
#include "proto_mini/lock.h"

struct QUEUE {
  PVOID Head;
  PVOID Tail;
  ULONG Count;
  RECURSIVE_SPIN_LOCK Lock;
};

// One slice of an adapter's coalescing buffer, on the free queue or owned by
// exactly one plug-in packet.
struct COALESCE_DESC {
  COALESCE_DESC* Next;
  PUCHAR Buffer;           // its 9152-byte slice
  QZFRAGMENT* HostBuffer;  // the host buffer over the slice while in use
  PVOID Reserved;
};
static_assert(sizeof(COALESCE_DESC) == 32);

VOID QueueInit(QUEUE* Queue);
VOID PushQueueAtTail(QUEUE* Queue, PVOID Element);
// The head, or none for an empty queue.
PVOID PopQueue(QUEUE* Queue);
// Forgets every element, under the queue's lock: later pops find none. For a
// pool about to be freed.
VOID QueueForget(QUEUE* Queue);
