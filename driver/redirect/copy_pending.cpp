// Stands in for the packet copy's FilterCopyPacket until it is built: no
// copy can be made.
#include "redirect/copy.h"

QZPACKET* FilterCopyPacket(ADAPTER* Adapter, QZPACKET* Original, ULONG TotalLength, ULONG LinkHeaderLength,
                           BOOLEAN KeepCompletion, BOOLEAN Encapsulate, FILTER* Entry) {
  UNREFERENCED_PARAMETER(Adapter);
  UNREFERENCED_PARAMETER(Original);
  UNREFERENCED_PARAMETER(TotalLength);
  UNREFERENCED_PARAMETER(LinkHeaderLength);
  UNREFERENCED_PARAMETER(KeepCompletion);
  UNREFERENCED_PARAMETER(Encapsulate);
  UNREFERENCED_PARAMETER(Entry);
  return NULL;
}
