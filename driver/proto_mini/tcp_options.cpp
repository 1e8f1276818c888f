// The merge of a connection's saved TCP options into a segment's options:
// the segment's options compacted into a work area, each saved option
// written over the option of its kind or appended, the whole padded to a
// multiple of 4. Every read stays inside the two option runs and every
// write inside the work area (and, when copying, the padded result).
#include "proto_mini/tcp_options.h"

#include "base/debug.h"
#include "base/dump.h"

#define OPTION_END 0
#define OPTION_NOP 1
#define OPTION_WORK_AREA 80
#define MERGED_TITLE_SIZE 32

namespace {

// The compacted options: their bytes, and where each option kept begins and
// how long it is. A merge happens only with at most 40 bytes kept, so at
// most 40 options need a place in the table.
struct OPTION_AREA {
  UCHAR Bytes[OPTION_WORK_AREA];
  ULONG Length;  // bytes kept; counted on past the area, stored only in it
  ULONG Count;
  UCHAR Start[TCP_OPTIONS_MAX];
  UCHAR Size[TCP_OPTIONS_MAX];
};

// The length of the option at Bytes[At] (of kind 2 or more) within Length
// bytes; 0 for one whose length byte is missing or runs past the end.
// A zero length byte counts as 1: the kind byte alone.
ULONG OptionSize(const UCHAR* Bytes, ULONG At, ULONG Length, BOOLEAN* ZeroLength) {
  *ZeroLength = FALSE;
  if (At + 1 >= Length) return 0;
  ULONG size = Bytes[At + 1];
  if (size == 0) {
    *ZeroLength = TRUE;
    return 1;
  }
  return At + size <= Length ? size : 0;
}

// Step 2: end-of-list and no-operation bytes dropped, every other option
// kept whole. An option that runs past the end ends the walk: neither it
// nor what follows can be trusted.
VOID Compact(OPTION_AREA* Area, const UCHAR* Target, ULONG TargetLength) {
  ULONG at = 0;
  while (at < TargetLength) {
    const UCHAR kind = Target[at];
    if (kind == OPTION_END || kind == OPTION_NOP) {
      at++;
      continue;
    }
    BOOLEAN zeroLength;
    const ULONG size = OptionSize(Target, at, TargetLength, &zeroLength);
    if (size == 0) break;
    if (zeroLength) DbgPrint("ReplaceOptions: Option %d has length zero. Skipping.", kind);
    if (Area->Length + size <= OPTION_WORK_AREA) {
      RtlCopyMemory(Area->Bytes + Area->Length, Target + at, size);
      if (Area->Count < TCP_OPTIONS_MAX) {
        Area->Start[Area->Count] = static_cast<UCHAR>(Area->Length);
        Area->Size[Area->Count] = static_cast<UCHAR>(size);
        Area->Count++;
      }
    }
    Area->Length += size;
    at += size;
  }
}

// Puts Option (Size bytes) in place of the kept option Index, moving what
// follows when the two differ in length. FALSE, changing nothing, when the
// result would pass 40 bytes.
BOOLEAN Overwrite(OPTION_AREA* Area, ULONG Index, const UCHAR* Option, ULONG Size) {
  const ULONG start = Area->Start[Index];
  const ULONG oldSize = Area->Size[Index];
  const ULONG length = Area->Length - oldSize + Size;
  if (length > TCP_OPTIONS_MAX) return FALSE;
  if (Size != oldSize) {
    RtlMoveMemory(Area->Bytes + start + Size, Area->Bytes + start + oldSize, Area->Length - start - oldSize);
    for (ULONG i = Index + 1; i < Area->Count; i++) {
      Area->Start[i] = static_cast<UCHAR>(Area->Start[i] + Size - oldSize);
    }
    Area->Size[Index] = static_cast<UCHAR>(Size);
  }
  RtlCopyMemory(Area->Bytes + start, Option, Size);
  Area->Length = length;
  return TRUE;
}

BOOLEAN Append(OPTION_AREA* Area, const UCHAR* Option, ULONG Size) {
  if (Area->Length + Size > TCP_OPTIONS_MAX) return FALSE;
  RtlCopyMemory(Area->Bytes + Area->Length, Option, Size);
  Area->Start[Area->Count] = static_cast<UCHAR>(Area->Length);
  Area->Size[Area->Count] = static_cast<UCHAR>(Size);
  Area->Count++;
  Area->Length += Size;
  return TRUE;
}

// Step 5, on a compacted area of 1 to 40 bytes and a source of 1 to 40.
VOID Merge(OPTION_AREA* Area, const UCHAR* Source, ULONG SourceLength) {
  ULONG at = 0;
  while (at < SourceLength) {
    const UCHAR kind = Source[at];
    BOOLEAN zeroLength = FALSE;
    const ULONG size =
        kind == OPTION_END || kind == OPTION_NOP ? 1 : OptionSize(Source, at, SourceLength, &zeroLength);
    if (size == 0) break;  // runs past the end: neither it nor what follows is merged
    if (kind == OPTION_END || kind == OPTION_NOP || zeroLength) {
      at++;
      continue;
    }
    ULONG index = 0;
    while (index < Area->Count && Area->Bytes[Area->Start[index]] != kind) index++;
    const BOOLEAN placed = index < Area->Count ? Overwrite(Area, index, Source + at, size)
                                                : Append(Area, Source + at, size);
    if (!placed) {
      DbgPrint("ReplaceOptions: Combined options size exceeds 40 bytes. Skipping.");
      break;
    }
    at += size;
  }
}

}  // namespace

ULONG ReplaceOptions(PUCHAR Target, ULONG TargetLength, const UCHAR* Source, ULONG SourceLength, BOOLEAN Copy) {
  if (DebugFlags() & DBG_WARN) {
    DbgPrint("-->ReplaceOptions: %d %d copy=%s.", SourceLength, TargetLength, Copy ? "true" : "false");
    DumpHex("pSource", Source, SourceLength);
    DumpHex("pTarget", Target, TargetLength);
  }
  OPTION_AREA area;
  RtlZeroMemory(&area, sizeof(area));
  Compact(&area, Target, TargetLength);

  const BOOLEAN sourceValid = SourceLength >= 1 && SourceLength <= TCP_OPTIONS_MAX;
  if (area.Length == 0 || area.Length > TCP_OPTIONS_MAX) {
    DbgPrint("ReplaceOptions: iTargetLength not between 1 and 40 %d", area.Length);
    // The source as it is; one too long to be options at all leaves none.
    area.Length = 0;
    if (SourceLength > TCP_OPTIONS_MAX) {
      DbgPrint("ReplaceOptions: iSourceLength not between 1 and 40 %d", SourceLength);
    } else if (SourceLength > 0) {
      RtlCopyMemory(area.Bytes, Source, SourceLength);
      area.Length = SourceLength;
    }
  } else if (!sourceValid) {
    DbgPrint("ReplaceOptions: iSourceLength not between 1 and 40 %d", SourceLength);
  } else {
    Merge(&area, Source, SourceLength);
  }

  // No-operations up to the word's last byte, which ends the list.
  ULONG length = area.Length;
  while (length % 4 != 0) {
    area.Bytes[length] = length % 4 == 3 ? OPTION_END : OPTION_NOP;
    length++;
  }

  if (Copy) {
    if (length > 0) RtlCopyMemory(Target, area.Bytes, length);
    DBGPRINT(DBG_WARN, "Copying merged options: Length = %d", length);
    if (DebugFlags() & DBG_WARN) {
      CHAR title[MERGED_TITLE_SIZE];
      RtlStringCbPrintfA(title, sizeof(title), "Merged Options: %d\n", length);
      DumpHex(title, Target, length);
    }
  }
  DBGPRINT(DBG_WARN, "<--ReplaceOptions: %d", length);
  return length;
}
