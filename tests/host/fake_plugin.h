// A plug-in as small as the host allows, for the host's tests. It knows
// what a real plug-in knows: the PLUGIN and characteristics blocks it fills
// itself, and the table and field offsets the host announces in its block.
// It never sees the host's own structures.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "host/qz.h"
#include "host/sim.h"
#include "kernel/control.h"

namespace hosttest {

using Bytes = std::vector<uint8_t>;

struct HookCall {
  enum Kind { Send, SendComplete, Receive, ReceiveComplete, Status, RequestReplied };
  Kind kind;
  KIRQL irql = 0;
  PVOID context = nullptr;
  PVOID binding = nullptr;  // Send: the first word of the binding reference
  PVOID bindingRef = nullptr;
  QZPACKET* p = nullptr;
  QZPACKET* n = nullptr;
  QZFRAGMENT* header = nullptr;
  ULONG headerLength = 0;
  ULONG code = 0;
  Bytes bytes;                // Send: header + packet; completes: N's chain; reply: information
  std::vector<ULONG> chain;   // Send and completes: the buffer lengths of the packet (N)
  ULONG oid = 0;
  LONG status = 0;
};

class FakePlugin {
 public:
  FakePlugin();
  ~FakePlugin();
  FakePlugin(const FakePlugin&) = delete;
  FakePlugin& operator=(const FakePlugin&) = delete;

  // Opens the host device and sends the registration request; answers the
  // request's final status. The table and layout are read from whatever
  // block the host wrote.
  NTSTATUS Register();
  PUCHAR HostBlock() const;
  // The host block as the completion routine of the request saw it.
  PUCHAR BlockAtCompletion() const { return blockAtCompletion_; }
  bool HasTable() const { return table_ != nullptr; }
  PVOID Self() { return block_; }
  PUCHAR Block() { return block_; }
  PUCHAR Characteristics() { return chars_; }
  PVOID TableSlot(int slot) const { return table_[slot]; }
  ULONG Offset(QZ_LAYOUT_INDEX index) const { return layout_[index]; }

  // Fields through the announced offsets.
  template <typename T>
  T& Field(void* object, QZ_LAYOUT_INDEX index) const {
    return *reinterpret_cast<T*>(static_cast<PUCHAR>(object) + layout_[index]);
  }
  ULONG Total(QZPACKET* p) const { return Field<ULONG>(p, QzLayoutTotalLength); }
  QZFRAGMENT* First(QZPACKET* p) const { return Field<QZFRAGMENT*>(p, QzLayoutFirstBuffer); }
  QZFRAGMENT* Next(QZFRAGMENT* b) const { return Field<QZFRAGMENT*>(b, QzLayoutBufferNext); }
  PUCHAR Data(QZFRAGMENT* b) const { return Field<PUCHAR>(b, QzLayoutBufferData); }
  ULONG Length(QZFRAGMENT* b) const { return Field<ULONG>(b, QzLayoutBufferLength); }
  std::vector<ULONG> Lengths(QZPACKET* p) const;
  Bytes BytesOf(QZFRAGMENT* b) const { return Bytes(Data(b), Data(b) + Length(b)); }
  Bytes BytesOf(QZPACKET* p) const;

  // Lists the filters and attaches the first; answers its handle.
  QZ_FILTER_HANDLE Attach();

  // The table, called as this plug-in.
  template <typename F, typename... Args>
  QZ_STATUS Call(QZ_SLOT slot, Args... args) {
    return reinterpret_cast<F>(table_[slot])(Self(), args...);
  }
  QZ_STATUS Unregister() { return Call<QZ_UNREGISTER_PLUGIN>(QzSlotUnregisterPlugin); }
  QZ_STATUS Disable() { return Call<QZ_DISABLE_PLUGIN>(QzSlotDisablePlugin); }
  QZ_STATUS AllocatePacket(QZPACKET** p) {
    return Call<QZ_ALLOCATE_PACKET>(QzSlotAllocatePacket, ULONG{0}, p);
  }
  QZ_STATUS FreePacket(QZPACKET* p) { return Call<QZ_FREE_PACKET>(QzSlotFreePacket, p, ULONG{1}); }
  QZ_STATUS AllocateBuffer(void* memory, ULONG length, QZFRAGMENT** b) {
    return Call<QZ_ALLOCATE_BUFFER>(QzSlotAllocateBuffer, length, memory, b, ULONG{1});
  }
  QZ_STATUS FreeBuffer(QZFRAGMENT* b) { return Call<QZ_FREE_BUFFER>(QzSlotFreeBuffer, b, ULONG{1}); }
  QZ_STATUS CopyFragment(QZFRAGMENT* b, QZFRAGMENT** c) {
    return Call<QZ_COPY_FRAGMENT>(QzSlotCopyFragment, b, c, ULONG{1});
  }
  QZ_STATUS CopyPacket(QZPACKET* p, QZPACKET** c) {
    return Call<QZ_COPY_PACKET>(QzSlotCopyPacket, p, c, ULONG{1});
  }
  QZ_STATUS GetFirstBuffer(QZPACKET* p, QZFRAGMENT** b) {
    return Call<QZ_GET_FIRST_BUFFER>(QzSlotGetFirstBuffer, p, b);
  }
  QZ_STATUS GetNextBuffer(QZFRAGMENT** b) { return Call<QZ_GET_NEXT_BUFFER>(QzSlotGetNextBuffer, b); }
  QZ_STATUS QueryPacket(QZPACKET* p, PULONG total, QZFRAGMENT** first) {
    return Call<QZ_QUERY_PACKET>(QzSlotQueryPacket, p, total, PVOID{}, first, PVOID{});
  }
  QZ_STATUS Unchain(QZFRAGMENT* b, QZPACKET* p) {
    return Call<QZ_UNCHAIN_BUFFER>(QzSlotUnchainBuffer, b, p);
  }
  QZ_STATUS AddHead(QZPACKET* p, QZFRAGMENT* b) {
    return Call<QZ_ADD_FRAG_TO_PACKET_HEAD>(QzSlotAddFragToPacketHead, p, b);
  }
  QZ_STATUS Adjust(QZFRAGMENT* b, ULONG length, QZPACKET* p) {
    return Call<QZ_ADJUST_BUFFER_LENGTH>(QzSlotAdjustBufferLength, b, length, p);
  }
  QZ_STATUS CopyInfo(QZPACKET* from, QZPACKET* to) {
    return Call<QZ_COPY_PACKET_INFO>(QzSlotCopyPacketInfo, ULONG{0}, from, to);
  }
  QZ_STATUS AllocateMemory(ULONG size, PVOID* memory) {
    return Call<QZ_ALLOCATE_MEMORY>(QzSlotAllocateMemory, size, memory);
  }
  QZ_STATUS FreeMemory(PVOID memory) { return Call<QZ_FREE_MEMORY>(QzSlotFreeMemory, memory); }
  QZ_STATUS ListBinding(QZ_BINDING* handles, PULONG count) {
    return Call<QZ_LIST_BINDING>(QzSlotListBinding, handles, count);
  }
  QZ_STATUS ListFilter(QZ_FILTER_HANDLE* handles, PULONG count) {
    return Call<QZ_LIST_FILTER>(QzSlotListFilter, handles, count);
  }
  QZ_STATUS AttachFilter(QZ_FILTER_HANDLE* out, QZ_FILTER_HANDLE handle) {
    return Call<QZ_ATTACH_FILTER>(QzSlotAttachFilter, out, handle);
  }
  QZ_STATUS DetachFilter(QZ_FILTER_HANDLE handle) {
    return Call<QZ_DETACH_FILTER>(QzSlotDetachFilter, handle);
  }
  QZ_STATUS GetNetworkAddr(QZ_BINDING binding, PVOID buffer, PULONG size) {
    return Call<QZ_GET_NETWORK_ADDR>(QzSlotGetNetworkAddr, binding, buffer, size);
  }
  QZ_STATUS GetMacAddress(QZ_BINDING binding, PUCHAR mac, PULONG length) {
    return Call<QZ_GET_MAC_ADDRESS>(QzSlotGetMacAddress, binding, mac, length);
  }
  QZ_STATUS GetMacName(QZ_BINDING binding, PCHAR name, PULONG length) {
    return Call<QZ_GET_MAC_NAME_EX>(QzSlotGetMacNameEx, binding, name, length);
  }
  QZ_STATUS GetMedia(QZ_BINDING binding, PULONG state) {
    return Call<QZ_GET_MEDIA_CONNECT_STATUS>(QzSlotGetMediaConnectStatus, binding, state);
  }
  QZ_STATUS IndicateReceive(QZ_BINDING binding, QZ_FILTER_HANDLE filter, QZPACKET* p,
                            QZFRAGMENT* mac, QZPACKET* n) {
    ULONG length = (mac ? Length(mac) : 0) + (n ? Total(n) : 0);
    return Call<QZ_INDICATE_RECEIVE>(QzSlotIndicateReceive, binding, filter, p, mac, n, length,
                                     ULONG{0});
  }
  QZ_STATUS SendPacket(QZ_BINDING binding, QZ_FILTER_HANDLE filter, QZPACKET* p, QZFRAGMENT* mac,
                       QZPACKET* n) {
    return Call<QZ_SEND_PACKET>(QzSlotSendPacket, binding, filter, p, mac, n, ULONG{0});
  }

  // A packet over copies of Pieces, one buffer per piece; the bytes live
  // until the plug-in frees the packet (FreeOwned).
  QZPACKET* MakePacket(const std::vector<Bytes>& pieces);
  // A standalone buffer over a copy of Data.
  QZFRAGMENT* MakeBuffer(const Bytes& data);
  // Gives back a packet made by MakePacket, or handed back by the host
  // after a hand-over, with its buffers; and the memory MakeBuffer made.
  void FreeOwned(QZPACKET* p);
  void FreeOwned(QZFRAGMENT* b);

  // What the hooks do; unset ones record and answer PASS.
  std::function<QZ_STATUS(const HookCall&)> onSend;
  std::function<void(const HookCall&)> onComplete;  // send and receive complete
  std::function<void(const HookCall&)> onStatus;

  std::vector<HookCall> Calls() const;
  std::vector<HookCall> Calls(HookCall::Kind kind) const;
  void ClearCalls();
  void Record(HookCall call);

 private:
  static NTSTATUS OnRegistered(PDEVICE_OBJECT device, PIRP irp, PVOID context);

  alignas(16) UCHAR block_[QZ_PLUGIN_SIZE] = {};
  alignas(16) UCHAR chars_[QZ_CHARACTERISTICS_SIZE] = {};
  PVOID* table_ = nullptr;
  ULONG* layout_ = nullptr;
  PUCHAR blockAtCompletion_ = nullptr;
  mutable std::mutex mu_;
  std::vector<HookCall> calls_;
  std::mutex memoryMu_;
  std::vector<std::pair<QZFRAGMENT*, PVOID>> memory_;  // buffers over AllocateMemory blocks
};

// The plug-in the hooks report to (the last one that registered).
FakePlugin* Current();

// Every host test starts from a fresh machine with the host installed.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers the plug-in, adds "eth0" and attaches the first filter.
  void Attach();
  // Nothing left with the host and no misuse seen.
  void ExpectClean();

  FakePlugin plug;
  QZ_BINDING eth0 = nullptr;
  QZ_FILTER_HANDLE filter = nullptr;
};

hostsim::BindingSetup Adapter(const std::string& adapter, std::vector<uint32_t> ips = {});
// A frame whose bytes count up from Seed.
Bytes FrameOf(size_t size, uint8_t seed = 0);

}  // namespace hosttest
