// The function table a registered plug-in calls through, the layout it
// reads packet and buffer fields with, and the check every operation starts
// with.
#include <type_traits>

#include "internal.h"

namespace hostsim::detail {

void CountArmedLocked() {
  State& s = S();
  unsigned armed = 0;
  for (const FailSwitch& fail : s.fail) armed += fail.count != 0;
  armed += s.slotGate != nullptr;  // the gate sees every call
  s.failArmed.store(armed, std::memory_order_release);
}

bool Gate(PVOID plugin, QZ_SLOT slot, QZ_STATUS* status) {
  State& s = S();
  // Every call on a frame's path comes through here: with no switch armed
  // and no gate, the registered plug-in passes without the mutex.
  if (plugin != nullptr && plugin == s.plugin.load(std::memory_order_acquire) &&
      s.failArmed.load(std::memory_order_acquire) == 0) {
    return true;
  }
  Lock lock(s.mu);
  if (plugin == nullptr || plugin != s.plugin) {
    // Unregister and disable answer before the host has a table for the
    // caller, hence their own code.
    bool early = slot == QzSlotUnregisterPlugin || slot == QzSlotDisablePlugin;
    *status = early ? QZ_STATUS_NOT_REGISTERED_EARLY : QZ_STATUS_NOT_REGISTERED;
    return false;
  }
  FailSwitch& fail = s.fail[slot];
  if (fail.count != 0 && fail.after != 0) {
    fail.after--;
  } else if (fail.count != 0) {
    fail.count--;
    if (fail.count == 0) CountArmedLocked();
    *status = fail.status;
    return false;
  }
  // The driving side's gate may print or count: it runs without the mutex.
  const std::shared_ptr<const SlotGateFn> gate = s.slotGate;
  lock.unlock();
  return !gate || !*gate || (*gate)(slot, status);
}

namespace {

template <typename F>
PVOID Entry(F function) {
  return reinterpret_cast<PVOID>(function);
}

}  // namespace

void BuildTable(State& state) {
  PVOID* t = state.table;
  for (int i = 0; i < QZ_SLOT_COUNT; i++) t[i] = nullptr;
  t[QzSlotUnregisterPlugin] = Entry<QZ_UNREGISTER_PLUGIN>(QzUnregisterPlugin);
  t[QzSlotDisablePlugin] = Entry<QZ_DISABLE_PLUGIN>(QzDisablePlugin);
  t[QzSlotAddFragToPacketHead] = Entry<QZ_ADD_FRAG_TO_PACKET_HEAD>(QzAddFragToPacketHead);
  t[QzSlotAttachFilter] = Entry<QZ_ATTACH_FILTER>(QzAttachFilter);
  t[QzSlotCopyFragment] = Entry<QZ_COPY_FRAGMENT>(QzCopyFragment);
  t[QzSlotCopyPacket] = Entry<QZ_COPY_PACKET>(QzCopyPacket);
  t[QzSlotDetachFilter] = Entry<QZ_DETACH_FILTER>(QzDetachFilter);
  t[QzSlotGetFirstBuffer] = Entry<QZ_GET_FIRST_BUFFER>(QzGetFirstBuffer);
  t[QzSlotFreeMemory] = Entry<QZ_FREE_MEMORY>(QzFreeMemory);
  t[QzSlotQueryPacket] = Entry<QZ_QUERY_PACKET>(QzQueryPacket);
  t[QzSlotIndicateReceive] = Entry<QZ_INDICATE_RECEIVE>(QzIndicateReceive);
  t[QzSlotSendPacket] = Entry<QZ_SEND_PACKET>(QzSendPacket);
  t[QzSlotListFilter] = Entry<QZ_LIST_FILTER>(QzListFilter);
  t[QzSlotAllocateMemory] = Entry<QZ_ALLOCATE_MEMORY>(QzAllocateMemory);
  t[QzSlotAllocateBuffer] = Entry<QZ_ALLOCATE_BUFFER>(QzAllocateBuffer);
  t[QzSlotAllocatePacket] = Entry<QZ_ALLOCATE_PACKET>(QzAllocatePacket);
  t[QzSlotGetNextBuffer] = Entry<QZ_GET_NEXT_BUFFER>(QzGetNextBuffer);
  t[QzSlotFreeBuffer] = Entry<QZ_FREE_BUFFER>(QzFreeBuffer);
  t[QzSlotFreePacket] = Entry<QZ_FREE_PACKET>(QzFreePacket);
  t[QzSlotUnchainBuffer] = Entry<QZ_UNCHAIN_BUFFER>(QzUnchainBuffer);
  t[QzSlotAdjustBufferLength] = Entry<QZ_ADJUST_BUFFER_LENGTH>(QzAdjustBufferLength);
  t[QzSlotListBinding] = Entry<QZ_LIST_BINDING>(QzListBinding);
  t[QzSlotCopyPacketInfo] = Entry<QZ_COPY_PACKET_INFO>(QzCopyPacketInfo);
  t[QzSlotGetNetworkAddr] = Entry<QZ_GET_NETWORK_ADDR>(QzGetNetworkAddr);
  t[QzSlotGetMacAddress] = Entry<QZ_GET_MAC_ADDRESS>(QzGetMacAddress);
  t[QzSlotGetMacNameEx] = Entry<QZ_GET_MAC_NAME_EX>(QzGetMacNameEx);
  t[QzSlotGetMediaConnectStatus] = Entry<QZ_GET_MEDIA_CONNECT_STATUS>(QzGetMediaConnectStatus);

  ULONG* l = state.layout;
  l[QzLayoutFirstBuffer] = offsetof(SimPacket, firstBuffer);
  l[QzLayoutNextPacket] = offsetof(SimPacket, nextPacket);
  l[QzLayoutPrevPacket] = offsetof(SimPacket, prevPacket);
  l[QzLayoutIpHeader] = offsetof(SimPacket, ipHeader);
  l[QzLayoutIpPayloadLength] = offsetof(SimPacket, ipPayloadLength);
  l[QzLayoutTotalLength] = offsetof(SimPacket, totalLength);
  l[QzLayoutBufferNext] = offsetof(SimBuffer, next);
  l[QzLayoutBufferData] = offsetof(SimBuffer, data);
  l[QzLayoutBufferLength] = offsetof(SimBuffer, length);
  l[QzLayoutIpHeaderLength] = offsetof(SimPacket, ipHeaderLength);
  l[QzLayoutCompletionContext] = offsetof(SimPacket, completionContext);
  l[QzLayoutPluginContext] = offsetof(SimPacket, pluginContext);
  l[QzLayoutOriginalPacket] = offsetof(SimPacket, originalPacket);
  l[QzLayoutPacketInfo] = offsetof(SimPacket, info);
  l[QzLayoutReserved] = offsetof(SimPacket, reserved);
}

static_assert(std::is_standard_layout_v<SimPacket> && std::is_standard_layout_v<SimBuffer>);
static_assert(offsetof(SimPacket, fragmentOffset) == offsetof(SimPacket, ipPayloadLength) + 2);
static_assert(offsetof(SimPacket, dumpFlags) == offsetof(SimPacket, ipHeaderLength) + 2);

}  // namespace hostsim::detail
