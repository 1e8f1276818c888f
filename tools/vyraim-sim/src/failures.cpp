#include "failures.h"

#include "host/qz.h"
#include "reader.h"

namespace sim {
namespace {

constexpr FailPoint kAllocations[] = {
    {FailGround::Allocation, "pool", kPoolAllocation},
    {FailGround::Allocation, "ndis", kNdisAllocation},
    {FailGround::Allocation, "host", kHostAllocation},
    {FailGround::Allocation, "any", kAnyAllocation},
};

// The function table's slots by the names of their operations.
constexpr FailPoint kHostOperations[] = {
    {FailGround::Host, "UnregisterPlugin", QzSlotUnregisterPlugin},
    {FailGround::Host, "DisablePlugin", QzSlotDisablePlugin},
    {FailGround::Host, "AddFragToPacketHead", QzSlotAddFragToPacketHead},
    {FailGround::Host, "AttachFilter", QzSlotAttachFilter},
    {FailGround::Host, "CopyFragment", QzSlotCopyFragment},
    {FailGround::Host, "CopyPacket", QzSlotCopyPacket},
    {FailGround::Host, "DetachFilter", QzSlotDetachFilter},
    {FailGround::Host, "GetFirstBuffer", QzSlotGetFirstBuffer},
    {FailGround::Host, "FreeMemory", QzSlotFreeMemory},
    {FailGround::Host, "QueryPacket", QzSlotQueryPacket},
    {FailGround::Host, "IndicateReceive", QzSlotIndicateReceive},
    {FailGround::Host, "SendPacket", QzSlotSendPacket},
    {FailGround::Host, "ListFilter", QzSlotListFilter},
    {FailGround::Host, "AllocateMemory", QzSlotAllocateMemory},
    {FailGround::Host, "AllocateBuffer", QzSlotAllocateBuffer},
    {FailGround::Host, "AllocatePacket", QzSlotAllocatePacket},
    {FailGround::Host, "GetNextBuffer", QzSlotGetNextBuffer},
    {FailGround::Host, "FreeBuffer", QzSlotFreeBuffer},
    {FailGround::Host, "FreePacket", QzSlotFreePacket},
    {FailGround::Host, "UnchainBuffer", QzSlotUnchainBuffer},
    {FailGround::Host, "AdjustBufferLength", QzSlotAdjustBufferLength},
    {FailGround::Host, "ListBinding", QzSlotListBinding},
    {FailGround::Host, "CopyPacketInfo", QzSlotCopyPacketInfo},
    {FailGround::Host, "GetNetworkAddr", QzSlotGetNetworkAddr},
    {FailGround::Host, "GetMacAddress", QzSlotGetMacAddress},
    {FailGround::Host, "GetMacNameEx", QzSlotGetMacNameEx},
    {FailGround::Host, "GetMediaConnectStatus", QzSlotGetMediaConnectStatus},
};

constexpr FailPoint kKernelOperations[] = {
    {FailGround::Kernel, "MmGetSystemAddressForMdlSafe", kMdlMapping},
};

constexpr const char* kGroundKeys[] = {"allocation", "host", "kernel"};

// "\"pool\", \"ndis\", \"host\" or \"any\"".
std::string Names(FailGround ground) {
  const std::span<const FailPoint> points = FailPoints(ground);
  std::string text;
  for (size_t i = 0; i < points.size(); i++) {
    if (i > 0) text.append(i + 1 == points.size() ? " or " : ", ");
    text.append("\"").append(points[i].name).append("\"");
  }
  return text;
}

}  // namespace

std::span<const FailPoint> FailPoints(FailGround ground) {
  switch (ground) {
    case FailGround::Allocation: return kAllocations;
    case FailGround::Host: return kHostOperations;
    case FailGround::Kernel: return kKernelOperations;
  }
  return {};
}

const char* GroundName(FailGround ground) { return kGroundKeys[static_cast<int>(ground)]; }

FailOp ParseFail(Reader& r) {
  FailOp op;
  int given = 0;
  for (FailGround ground : {FailGround::Allocation, FailGround::Host, FailGround::Kernel}) {
    if (!r.Has(GroundName(ground))) continue;
    given++;
    const char* key = GroundName(ground);
    const std::string name = r.String(key);
    bool found = false;
    for (const FailPoint& point : FailPoints(ground)) {
      if (point.name == name) {
        op.point = point;
        found = true;
      }
    }
    if (!found) r.Fail(key, "must be " + Names(ground));
  }
  if (given != 1) throw InputError("fail needs exactly one of \"allocation\", \"host\" or \"kernel\"");
  op.after = r.OptUnsigned("after", UINT32_MAX).value_or(0);
  op.count = r.OptUnsigned("count", UINT32_MAX).value_or(1);
  if (r.Has("status")) {
    if (op.point.ground != FailGround::Host) r.Fail("status", "is the answer of a host operation: it goes with \"host\"");
    op.status = static_cast<uint32_t>(r.Unsigned("status", UINT32_MAX));
    // A "failure" that reads as success would leave the caller with outputs
    // the host never wrote.
    if (!QZ_ERROR(op.status)) r.Fail("status", "must be an error status (bit 31 or 30 set), such as \"0xE1230005\"");
  } else {
    op.status = QZ_STATUS_RESOURCES;
  }
  return op;
}

}  // namespace sim
