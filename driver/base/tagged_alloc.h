// The plug-in's own small allocations (the PLUGIN block, names, the
// characteristics copy, registry buffers): NDIS memory framed by tags so
// that a damaged or foreign block is never given back.
#pragma once

#include "kernel/ntos.h"

#define TAGGED_HEADER_SIZE 32
#define TAGGED_TRAILER_SIZE 4
#define TAGGED_FLAG_KEEP 0x1  // never give the memory back

// Size bytes, zero-filled, or none.
PVOID TaggedAlloc(ULONG Size);
VOID TaggedFree(PVOID Address);
// String gets a tagged buffer holding Text widened (none on failure).
VOID AnsiToUnicode(PCSTR Text, PUNICODE_STRING String);

// The plug-in's pool tag, "Vyrm" as the pool shows it.
#define PLUGIN_POOL_TAG 0x6D727956u
