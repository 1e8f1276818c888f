// The simulated host's own structures and the helpers its files share. One
// mutex (State::mu) guards everything here; it is never held while a
// plug-in hook or the kernel's completion machinery runs, because hooks call
// back into the host.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arena/arena.h"
#include "host/qz.h"
#include "host/sim.h"
#include "kernel/control.h"
#include "kernel/ntos.h"

namespace hostsim::detail {

// A data block the host allocated; the bytes follow the header. Packets keep
// a list of the blocks they own, buffers at most one.
struct Block {
  Block* next;
  size_t size;
  PUCHAR Bytes() { return reinterpret_cast<PUCHAR>(this + 1); }
};
Block* NewBlock(size_t size);
void DeleteBlock(Block* block);
// From the pools below, with State::mu held.
Block* TakeBlockLocked(size_t size);
void GiveBlockLocked(Block* block);

struct SimPacket;

// What a plug-in is handed (descriptors, bindings, filters) comes from the
// arena once it is started, so that the pointers it prints repeat.

// QZFRAGMENT. The fields a plug-in reads through the announced offsets come
// first; the rest is the host's.
struct SimBuffer : arena::Placed {
  ULONG tag;
  ULONG length;      // QzLayoutBufferLength
  SimBuffer* next;   // QzLayoutBufferNext
  PUCHAR data;       // QzLayoutBufferData
  // host-private
  SimPacket* chainedIn;  // the packet whose chain holds it
  Block* owned;          // its data, when the buffer owns it
  bool hostOwned;        // made by the host for a send or receive
  bool inFlight;         // handed over as a MAC buffer, not yet returned
};

// QZPACKET.
struct SimPacket : arena::Placed {
  ULONG tag;
  ULONG totalLength;       // QzLayoutTotalLength
  SimBuffer* firstBuffer;  // QzLayoutFirstBuffer
  ULONG_PTR info;          // QzLayoutPacketInfo
  PVOID nextPacket;        // QzLayoutNextPacket
  PVOID prevPacket;        // QzLayoutPrevPacket
  PVOID ipHeader;          // QzLayoutIpHeader
  USHORT ipPayloadLength;  // QzLayoutIpPayloadLength
  USHORT fragmentOffset;
  USHORT ipHeaderLength;   // QzLayoutIpHeaderLength
  UCHAR dumpFlags;         // two bytes after IpHeaderLength
  UCHAR pad0;
  PVOID completionContext;  // QzLayoutCompletionContext
  PVOID pluginContext;      // QzLayoutPluginContext
  PVOID originalPacket;     // QzLayoutOriginalPacket
  ULONG reserved;           // QzLayoutReserved
  ULONG pad1;
  // host-private
  Block* owned;    // the data blocks the packet owns
  ULONG chained;   // buffers whose chainedIn is this packet
  bool hostOwned;  // made by the host for a send or receive
  bool inFlight;   // handed over, not yet returned
  Outgoing* outgoing;  // the prepared frame it is kept for
};

constexpr ULONG kPacketTag = 0x544B5051;  // "QPKT"
constexpr ULONG kBufferTag = 0x46524651;  // "QFRF"
// Info word of the packets the host builds, so that CopyPacketInfo has
// something to carry.
constexpr ULONG_PTR kInfoFromStack = 0x1;
constexpr ULONG_PTR kInfoFromWire = 0x2;

// A binding. Its address is the QZ_BINDING handle, and the first word holds
// the handle itself: the send hook's binding reference is this object.
struct Binding : arena::Placed {
  Binding* self;
  ULONG_PTR hostContext;  // what the send and receive hooks get as HostContext
  BindingSetup settings;  // as the driving side described it
  uint32_t growth = 0;   // SetAddressGrowth
  uint32_t queries = 0;  // GetNetworkAddr calls since the growth was set
};

struct Filter : arena::Placed {
  Filter* self;
  unsigned index;
};

struct Hooks {
  QZ_SEND_HOOK send = nullptr;
  QZ_SEND_COMPLETE_HOOK sendComplete = nullptr;
  QZ_RECEIVE_HOOK receive = nullptr;
  QZ_RECEIVE_COMPLETE_HOOK receiveComplete = nullptr;
  QZ_STATUS_HOOK status = nullptr;
  QZ_ERROR_HOOK error = nullptr;
  QZ_REQUEST_REPLIED_HOOK requestReplied = nullptr;
};

// What the host owes the plug-in: a complete hook call returning P and N.
struct Completion {
  bool send = false;      // send complete, else receive complete
  bool handOver = false;  // the plug-in's own packets, else the host's
  PVOID plugin = nullptr; // the plug-in it is owed to
  Binding* binding = nullptr;
  SimPacket* p = nullptr;
  SimPacket* n = nullptr;
  SimBuffer* m = nullptr;       // hand-overs: the MAC buffer
  SimBuffer* header = nullptr;  // the host's send header buffer
};

struct FailSwitch {
  QZ_STATUS status = 0;
  unsigned count = 0;
  unsigned after = 0;  // calls to let through before failing
};

// Descriptors of one kind, reserved ahead in slabs and handed out from a
// free list, as a real host's packet and buffer pools are. A freed one waits
// in the quarantine (filled with 0xDD, and poisoned under AddressSanitizer)
// for kDepth more frees before it is handed out again, so that a stale
// pointer is told apart from a new object at the same address. The state of
// each descriptor lives beside the slab, readable while it is poisoned.
template <typename T>
class DescriptorPool {
 public:
  static constexpr size_t kDepth = 4096;
  static constexpr size_t kSlab = 1024;  // the least a pool grows by
  static constexpr size_t kReserve = kDepth + kSlab;

  // At least Count descriptors, free or in use, reserved (in one slab, so
  // that the lookup of a pointer mostly ends at the first).
  void Reserve(size_t count);
  // A zeroed descriptor; the pool grows by a slab only when all are taken.
  T* Take();
  void Give(T* object);
  bool Live(const void* object) const { return StateOf(object) == kLive; }
  bool Freed(const void* object) const { return StateOf(object) == kQuarantined; }
  // Frees every quarantined descriptor at once; one whose 0xDD fill was
  // changed was written after its free, and is a fault named What.
  void Drain(const char* what);
  size_t Alive() const { return alive_; }
  std::vector<T*> AllLive() const;
  // Gives every slab back: what was live or quarantined is forgotten.
  void Release();

 private:
  enum State : uint8_t { kUnknown, kFree, kLive, kQuarantined };
  struct Slab {
    Block* block;
    T* first;
    std::vector<uint8_t> states;  // one a descriptor
  };
  uint8_t* SlotOf(const void* object) {
    const auto at = reinterpret_cast<uintptr_t>(object);
    for (Slab& slab : slabs_) {
      const auto first = reinterpret_cast<uintptr_t>(slab.first);
      if (at < first || at >= first + slab.states.size() * sizeof(T)) continue;
      if ((at - first) % sizeof(T) != 0) return nullptr;
      return &slab.states[(at - first) / sizeof(T)];
    }
    return nullptr;
  }
  State StateOf(const void* object) const {
    const uint8_t* slot = const_cast<DescriptorPool*>(this)->SlotOf(object);
    return slot ? static_cast<State>(*slot) : kUnknown;
  }
  void AddSlab(size_t count);

  std::vector<Slab> slabs_;
  std::vector<T*> free_;
  std::vector<T*> quarantine_;  // a ring of kDepth, oldest_ its next to leave
  size_t oldest_ = 0;
  size_t alive_ = 0;
  size_t reserved_ = 0;  // descriptors in all slabs
};

// Data blocks for the frames the host builds and copies, in two sizes (a
// link header, a full frame), reserved ahead and kept on free lists; a
// larger block comes from NewBlock. Under AddressSanitizer a block's unused
// end, the gap after it and a free block are poisoned, so that reading past
// a frame or after its release is still reported.
class BlockPool {
 public:
  void Reserve();
  Block* Take(size_t size);
  void Give(Block* block);
  void Release();

 private:
  struct Slab {
    Block* block;
    size_t count;
  };
  struct Size {
    size_t capacity;
    std::vector<Slab> slabs;
    std::vector<Block*> free;
    size_t reserved;  // blocks in all slabs
  };
  static constexpr size_t kPerSlab = 128;  // the first slab; each next doubles the reserve
  static constexpr size_t kGap = 32;
  static size_t Stride(const Size& size) { return sizeof(Block) + size.capacity + kGap; }
  Size* SizeOf(const Block* block);
  void AddSlab(Size& size);

  Size sizes_[2] = {{64, {}, {}, 0}, {2048, {}, {}, 0}};
};

}  // namespace hostsim::detail

namespace hostsim {
struct Outgoing {
  std::string adapter;
  Frame frame;
  std::vector<size_t> split;
  // The kept packet and header, and the chain as it was lent.
  detail::SimPacket* packet = nullptr;
  detail::SimBuffer* header = nullptr;
  std::vector<std::pair<detail::SimBuffer*, ULONG>> chain;
  bool ready = false;  // built and back with the host
};
}  // namespace hostsim

namespace hostsim::detail {

using Observer = std::function<void(const Event&)>;
using ViewObserver = std::function<void(const EventView&)>;
using SlotGateFn = std::function<bool(QZ_SLOT, QZ_STATUS*)>;

struct State {
  std::mutex mu;

  // Installation and registration
  PDRIVER_OBJECT driver = nullptr;
  Reply reply = Reply::Good;
  // Read without the mutex by Gate; written with it held.
  std::atomic<PVOID> plugin{nullptr};
  bool disabled = false;
  Hooks hooks;
  alignas(16) UCHAR hostBlock[128] = {};
  alignas(16) UCHAR badBlock[128] = {};
  PVOID table[QZ_SLOT_COUNT] = {};
  ULONG layout[QZ_LAYOUT_COUNT] = {};
  std::array<FailSwitch, QZ_SLOT_COUNT> fail{};
  std::atomic<unsigned> failArmed{0};  // switches with calls left to fail, and the gate
  std::shared_ptr<const SlotGateFn> slotGate;  // SetSlotGate's, asked after the switches
  // Hook calls begun (the hook read under the mutex) and not yet returned;
  // an unregistration waits for them. A call's end takes the mutex only
  // while someone waits, so that the packet path pays one atomic.
  std::atomic<size_t> hooksRunning{0};
  std::atomic<int> awaitingHooks{0};
  std::condition_variable hooksReturned;

  // Bindings and filters; removed ones stay in the graveyards until Reset
  std::vector<std::unique_ptr<Binding>> bindings;
  std::vector<std::unique_ptr<Binding>> bindingGraves;
  std::vector<std::unique_ptr<Filter>> filters;
  std::vector<std::unique_ptr<Filter>> filterGraves;
  Filter* attachedFilter = nullptr;

  // Objects the host hands out
  DescriptorPool<SimPacket> packets;
  DescriptorPool<SimBuffer> buffers;
  BlockPool blocks;
  std::unordered_map<void*, ULONG> memory;

  // Traffic
  bool hold = false;
  std::deque<Completion> pending;
  // Its size, for a Flush with nothing due to return without the mutex.
  std::atomic<size_t> pendingCount{0};
  std::deque<Completion> held;
  size_t handedOver = 0;
  std::vector<std::unique_ptr<Outgoing>> outgoing;

  // Records
  std::vector<Event> events;
  // Read by Emit without the mutex, so that a frame costs no lock for them.
  // A replaced observer stays here until Reset: a call may still run it.
  std::atomic<bool> recording{true};
  std::atomic<const Observer*> observer{nullptr};
  std::atomic<const ViewObserver*> viewObserver{nullptr};
  std::vector<std::unique_ptr<const Observer>> observers;
  std::vector<std::unique_ptr<const ViewObserver>> viewObservers;
  // Someone wants the events (the record or an observer), so that a frame
  // nobody looks at costs nothing to describe.
  std::atomic<bool> observed{true};
  std::vector<std::string> faults;
};

// Inline: every operation reaches the state several times a frame.
inline State& S() {
  static State state;
  return state;
}
using Lock = std::unique_lock<std::mutex>;

// ---------------------------------------------------------------------------
// Shared helpers. "Locked" ones expect State::mu held.
// ---------------------------------------------------------------------------
void FaultLocked(std::string text);
std::string Hex(const void* p);

bool ActiveLocked();    // registered and not disabled
bool AttachedLocked();  // and a filter attached

// Runs a hook at DISPATCH_LEVEL; a hook that returns at another level is a
// fault of the plug-in.
class AtDispatch {
 public:
  explicit AtDispatch(const char* hook);
  ~AtDispatch();
  AtDispatch(const AtDispatch&) = delete;
  AtDispatch& operator=(const AtDispatch&) = delete;

 private:
  const char* hook_;
  KIRQL old_ = PASSIVE_LEVEL;
  bool raised_ = false;
};

// Live objects. An unknown, freed or missing pointer is a fault; each
// returns none then. Op names the operation in the fault text.
SimPacket* LivePacketLocked(const void* packet, const char* op);
SimBuffer* LiveBufferLocked(const void* buffer, const char* op);
// A binding of the current list; none for a removed one (no fault: a
// binding may go away under a plug-in) or an unknown one (a fault).
Binding* LiveBindingLocked(const void* binding, const char* op);
Binding* BindingByNameLocked(std::string_view adapter);

// Reserves the pools ahead of the first frame (at Install).
void ReservePoolsLocked();
// Gives the pools' memory back (at Reset, with nothing live left).
void ReleasePoolsLocked();
SimPacket* NewPacketLocked();
SimBuffer* NewBufferLocked(ULONG length, PUCHAR data, Block* owned);
// Gives the packet back with its chain, the chain's owned data and its own
// blocks; the buffer alone when it is in no chain.
void DestroyPacketLocked(SimPacket* packet);
void DestroyBufferLocked(SimBuffer* buffer);
// The packet's chain through the links a plug-in sees. A link to something
// that is not one of the packet's buffers is a fault; the walk stops there.
// Returns how many buffers the walk reached (all of them: chained).
ULONG CheckChainLocked(SimPacket* packet, const char* op);
void RetotalLocked(SimPacket* packet);
// Chain links only: the caller retotals.
void ChainAtHeadLocked(SimPacket* packet, SimBuffer* buffer);
void ChainAtTailLocked(SimPacket* packet, SimBuffer* buffer);
// Copies the bytes of the first Reached buffers of the chain (as
// CheckChainLocked counted them) to Into, when given; returns their count.
size_t ChainBytesLocked(SimPacket* packet, ULONG reached, PUCHAR into);

// Appends the event (timed now) to the record when it is on and tells the
// observers, on this thread. Call without the mutex.
void Emit(EventKind kind, std::string_view adapter, std::span<const uint8_t> frame, ULONG code = 0);
// Whether Emit has anyone to tell; without, a caller need not gather a frame.
inline bool Observed() { return S().observed.load(std::memory_order_acquire); }
void UpdateObservedLocked();
// Records a status event and calls the status hook when a plug-in is
// attached. Call without the mutex.
void RaiseOn(Binding* binding, ULONG code);
// A hook call, from the moment its hook is read under the mutex (Begin,
// with it held) until it returns (End, without it): the plug-in's code may
// run until then, so that QzUnregisterPlugin returns only after.
void BeginHookLocked();
void EndHook();
// Until no hook call is running but those of the calling thread.
void AwaitHooksLocked(Lock& lock);
// Queues a completion: pending, or held when hold is on.
void QueueLocked(Completion completion);

// The function table check every operation starts with: the registered
// plug-in, then the FailSlot switches.
void CountArmedLocked();
bool Gate(PVOID plugin, QZ_SLOT slot, QZ_STATUS* status);
#define HOST_GATE(plugin, slot)                  \
  do {                                           \
    QZ_STATUS gate_status_;                      \
    if (!::hostsim::detail::Gate((plugin), (slot), &gate_status_)) return gate_status_; \
  } while (0)

// Fills State::table and State::layout.
void BuildTable(State& state);

// ---------------------------------------------------------------------------
// Function table entries
// ---------------------------------------------------------------------------
QZ_STATUS QzUnregisterPlugin(PVOID plugin);
QZ_STATUS QzDisablePlugin(PVOID plugin);

QZ_STATUS QzAddFragToPacketHead(PVOID plugin, QZPACKET* packet, QZFRAGMENT* buffer);
QZ_STATUS QzCopyFragment(PVOID plugin, QZFRAGMENT* buffer, QZFRAGMENT** copy, ULONG flags);
QZ_STATUS QzCopyPacket(PVOID plugin, QZPACKET* packet, QZPACKET** copy, ULONG flags);
QZ_STATUS QzGetFirstBuffer(PVOID plugin, QZPACKET* packet, QZFRAGMENT** buffer);
QZ_STATUS QzFreeMemory(PVOID plugin, PVOID memory);
QZ_STATUS QzQueryPacket(PVOID plugin, QZPACKET* packet, PULONG totalLength, PVOID reserved1,
                        QZFRAGMENT** firstBuffer, PVOID reserved2);
QZ_STATUS QzAllocateMemory(PVOID plugin, ULONG size, PVOID* memory);
QZ_STATUS QzAllocateBuffer(PVOID plugin, ULONG length, PVOID memory, QZFRAGMENT** buffer,
                           ULONG flags);
QZ_STATUS QzAllocatePacket(PVOID plugin, ULONG flags, QZPACKET** packet);
QZ_STATUS QzGetNextBuffer(PVOID plugin, QZFRAGMENT** buffer);
QZ_STATUS QzFreeBuffer(PVOID plugin, QZFRAGMENT* buffer, ULONG flags);
QZ_STATUS QzFreePacket(PVOID plugin, QZPACKET* packet, ULONG flags);
QZ_STATUS QzUnchainBuffer(PVOID plugin, QZFRAGMENT* buffer, QZPACKET* packet);
QZ_STATUS QzAdjustBufferLength(PVOID plugin, QZFRAGMENT* buffer, ULONG length, QZPACKET* packet);
QZ_STATUS QzCopyPacketInfo(PVOID plugin, ULONG what, QZPACKET* from, QZPACKET* to);

QZ_STATUS QzAttachFilter(PVOID plugin, QZ_FILTER_HANDLE* filterHandle, QZ_FILTER_HANDLE handle);
QZ_STATUS QzDetachFilter(PVOID plugin, QZ_FILTER_HANDLE handle);
QZ_STATUS QzListFilter(PVOID plugin, QZ_FILTER_HANDLE* handles, PULONG count);
QZ_STATUS QzListBinding(PVOID plugin, QZ_BINDING* bindings, PULONG count);
QZ_STATUS QzGetNetworkAddr(PVOID plugin, QZ_BINDING binding, PVOID buffer, PULONG size);
QZ_STATUS QzGetMacAddress(PVOID plugin, QZ_BINDING binding, PUCHAR mac, PULONG length);
QZ_STATUS QzGetMacNameEx(PVOID plugin, QZ_BINDING binding, PCHAR name, PULONG length);
QZ_STATUS QzGetMediaConnectStatus(PVOID plugin, QZ_BINDING binding, PULONG state);

QZ_STATUS QzIndicateReceive(PVOID plugin, QZ_BINDING binding, QZ_FILTER_HANDLE filterHandle,
                            QZPACKET* p, QZFRAGMENT* macBuffer, QZPACKET* n, ULONG length,
                            ULONG flags);
QZ_STATUS QzSendPacket(PVOID plugin, QZ_BINDING binding, QZ_FILTER_HANDLE filterHandle,
                       QZPACKET* p, QZFRAGMENT* macBuffer, QZPACKET* n, ULONG flags);

inline SimPacket* AsSim(QZPACKET* p) { return reinterpret_cast<SimPacket*>(p); }
inline SimBuffer* AsSim(QZFRAGMENT* b) { return reinterpret_cast<SimBuffer*>(b); }
inline QZPACKET* AsQz(SimPacket* p) { return reinterpret_cast<QZPACKET*>(p); }
inline QZFRAGMENT* AsQz(SimBuffer* b) { return reinterpret_cast<QZFRAGMENT*>(b); }

}  // namespace hostsim::detail
