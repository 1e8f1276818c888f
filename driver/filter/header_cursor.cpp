#include "filter/header_cursor.h"

#include "base/host.h"

VOID CursorStart(HEADER_CURSOR* Cursor, QZFRAGMENT* First) {
  Cursor->Buffer = First;
  Cursor->Position = First != NULL ? BufferData(First) : NULL;
  Cursor->Remaining = First != NULL ? BufferLength(First) : 0;
}

PUCHAR CursorRead(HEADER_CURSOR* Cursor, ULONG Length) {
  if (Cursor->Buffer == NULL) return NULL;
  if (Cursor->Remaining >= Length) {
    PUCHAR header = Cursor->Position;
    Cursor->Position += Length;
    Cursor->Remaining -= Length;
    return header;
  }
  ULONG needed = Length;
  QZFRAGMENT* buffer = Cursor->Buffer;
  for (;;) {
    if (QZ_ERROR(GetNextBuffer(&buffer)) || buffer == NULL) {
      Cursor->Buffer = NULL;
      Cursor->Remaining = 0;
      return NULL;
    }
    ULONG length = BufferLength(buffer);
    if (length == 0) continue;
    if (length < needed) {
      needed -= length;
      continue;
    }
    // The header starts here; a buffer that cannot hold all of it (the
    // need having shrunk on the way) would be read past its end.
    if (length < Length) {
      Cursor->Buffer = NULL;
      Cursor->Remaining = 0;
      return NULL;
    }
    Cursor->Buffer = buffer;
    Cursor->Position = BufferData(buffer) + Length;
    Cursor->Remaining = length - Length;
    return BufferData(buffer);
  }
}
