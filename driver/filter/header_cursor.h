// A position in a host packet's buffer chain from which headers are read in
// place, never copied.
#pragma once

#include "host/qz.h"
#include "kernel/ntos.h"

struct HEADER_CURSOR {
  QZFRAGMENT* Buffer;  // current buffer, none past the end of the chain
  PUCHAR Position;     // next unread byte in it
  ULONG Remaining;     // bytes left in it
};

VOID CursorStart(HEADER_CURSOR* Cursor, QZFRAGMENT* First);
// The start of a header of Length bytes, or none when it is missing. A
// header that does not fit in what is left of the current buffer is taken
// from the start of a later buffer: empty buffers are skipped, and a
// shorter one is skipped and counted against what is still needed.
PUCHAR CursorRead(HEADER_CURSOR* Cursor, ULONG Length);
