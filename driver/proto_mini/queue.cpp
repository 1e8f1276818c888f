#include "proto_mini/queue.h"

namespace {

PVOID& Link(PVOID Element) { return *static_cast<PVOID*>(Element); }

// Elements print as their low 32 bits.
ULONG Low32(PVOID Element) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Element)); }

}  // namespace

VOID QueueInit(QUEUE* Queue) {
  Queue->Head = NULL;
  Queue->Tail = NULL;
  Queue->Count = 0;
  RecursiveLockInit(&Queue->Lock);
}

VOID PushQueueAtTail(QUEUE* Queue, PVOID Element) {
  if (Element == NULL) {
    DBGPRINT(DBG_WARN, "PushQueueAtTail failed %x\n", Low32(Element));
    return;
  }
  RecursiveLockAcquire(&Queue->Lock);
  Link(Element) = NULL;
  if (Queue->Tail != NULL) {
    Link(Queue->Tail) = Element;
  } else {
    Queue->Head = Element;
  }
  Queue->Tail = Element;
  Queue->Count++;
  DBGPRINT(DBG_WARN, "PushQueueAtTail %x\n", Low32(Element));
  RecursiveLockRelease(&Queue->Lock);
}

VOID QueueForget(QUEUE* Queue) {
  RecursiveLockAcquire(&Queue->Lock);
  Queue->Head = NULL;
  Queue->Tail = NULL;
  Queue->Count = 0;
  RecursiveLockRelease(&Queue->Lock);
}

PVOID PopQueue(QUEUE* Queue) {
  RecursiveLockAcquire(&Queue->Lock);
  PVOID element = Queue->Head;
  if (element != NULL) {
    Queue->Head = Link(element);
    if (Queue->Head == NULL) Queue->Tail = NULL;
    Queue->Count--;
  }
  DBGPRINT(DBG_WARN, "PopQueue %x\n", Low32(element));
  RecursiveLockRelease(&Queue->Lock);
  return element;
}
