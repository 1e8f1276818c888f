#include "base/tagged_alloc.h"

#include <cstring>

#include "kernel/ndis.h"

namespace {

// Header: "MEM " at 0, the size asked for at 4, flags at 16; the caller's
// area at 32; "EMEM" right after it.
constexpr ULONG kSizeOffset = 4;
constexpr ULONG kFlagsOffset = 16;
const UCHAR kHeadTag[4] = {'M', 'E', 'M', ' '};
const UCHAR kTailTag[4] = {'E', 'M', 'E', 'M'};

}  // namespace

PVOID TaggedAlloc(ULONG Size) {
  // A size this close to the top would wrap the block length.
  if (Size > 0xFFFFFFFFu - TAGGED_HEADER_SIZE - TAGGED_TRAILER_SIZE) return NULL;
  ULONG length = Size + TAGGED_HEADER_SIZE + TAGGED_TRAILER_SIZE;
  NDIS_PHYSICAL_ADDRESS highest;
  highest.QuadPart = -1;
  PVOID memory = NULL;
  if (NdisAllocateMemory(&memory, length, 0, highest) != NDIS_STATUS_SUCCESS || memory == NULL) {
    return NULL;
  }
  PUCHAR block = static_cast<PUCHAR>(memory);
  NdisZeroMemory(block, length);
  std::memcpy(block, kHeadTag, sizeof(kHeadTag));
  std::memcpy(block + kSizeOffset, &Size, sizeof(Size));
  std::memcpy(block + TAGGED_HEADER_SIZE + Size, kTailTag, sizeof(kTailTag));
  return block + TAGGED_HEADER_SIZE;
}

VOID TaggedFree(PVOID Address) {
  if (Address == NULL) return;
  PUCHAR block = static_cast<PUCHAR>(Address) - TAGGED_HEADER_SIZE;
  if (std::memcmp(block, kHeadTag, sizeof(kHeadTag)) != 0) return;
  ULONG size;
  std::memcpy(&size, block + kSizeOffset, sizeof(size));
  PUCHAR tail = block + TAGGED_HEADER_SIZE + size;
  if (std::memcmp(tail, kTailTag, sizeof(kTailTag)) != 0) return;
  std::memset(block, 0, sizeof(kHeadTag));
  std::memset(tail, 0, sizeof(kTailTag));
  ULONG flags;
  std::memcpy(&flags, block + kFlagsOffset, sizeof(flags));
  if (flags & TAGGED_FLAG_KEEP) return;
  NdisFreeMemory(block, size + TAGGED_HEADER_SIZE + TAGGED_TRAILER_SIZE, 0);
}

VOID AnsiToUnicode(PCSTR Text, PUNICODE_STRING String) {
  ULONG n = static_cast<ULONG>(std::strlen(Text)) + 1;
  String->Buffer = static_cast<PWSTR>(TaggedAlloc(2 * n));
  if (String->Buffer == NULL) return;
  String->Length = static_cast<USHORT>(2 * (n - 1));
  String->MaximumLength = static_cast<USHORT>(2 * n);
  for (ULONG i = 0; i < n; i++) {
    // Each byte is widened with its sign, the terminator included.
    String->Buffer[i] = static_cast<WCHAR>(static_cast<SHORT>(static_cast<signed char>(Text[i])));
  }
}
