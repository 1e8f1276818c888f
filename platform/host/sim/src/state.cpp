// The host's state as a whole: Reset, the switches of the driving side,
// stats and the fault record.
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace hostsim {
namespace detail {

void FaultLocked(std::string text) {
  std::fprintf(stderr, "hostsim fault: %s\n", text.c_str());
  S().faults.push_back(std::move(text));
}

std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

namespace {
// Hook calls running on this thread: an unregistration from inside a hook
// waits for the others only.
thread_local size_t tHooksHere = 0;
}  // namespace

void BeginHookLocked() {
  S().hooksRunning.fetch_add(1);
  tHooksHere++;
}

void EndHook() {
  State& s = S();
  tHooksHere--;
  s.hooksRunning.fetch_sub(1);
  // Both sides are sequentially consistent: either the waiter sees this
  // call's end, or this call sees the waiter and wakes it under the mutex.
  if (s.awaitingHooks.load() != 0) {
    Lock lock(s.mu);
    s.hooksReturned.notify_all();
  }
}

void AwaitHooksLocked(Lock& lock) {
  State& s = S();
  s.awaitingHooks.fetch_add(1);
  s.hooksReturned.wait(lock, [&s] { return s.hooksRunning.load() == tHooksHere; });
  s.awaitingHooks.fetch_sub(1);
}

bool ActiveLocked() { return S().plugin != nullptr && !S().disabled; }
bool AttachedLocked() { return ActiveLocked() && S().attachedFilter != nullptr; }

AtDispatch::AtDispatch(const char* hook) : hook_(hook) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    KeRaiseIrql(DISPATCH_LEVEL, &old_);
    raised_ = true;
  }
}

AtDispatch::~AtDispatch() {
  KIRQL now = KeGetCurrentIrql();
  if (raised_ && now != DISPATCH_LEVEL) {
    Lock lock(S().mu);
    FaultLocked(std::string(hook_) + " returned at IRQL " + std::to_string(now));
  }
  if (raised_) KeLowerIrql(old_);
}

}  // namespace detail

using namespace detail;

void Reset() {
  State& s = S();
  std::vector<std::pair<void*, ULONG>> memory;
  {
    Lock lock(s.mu);
    // Completions first: they name packets that are freed below.
    s.pending.clear();
    s.pendingCount = 0;
    s.held.clear();
    s.handedOver = 0;
    s.hold = false;
    s.outgoing.clear();
    for (SimPacket* p : s.packets.AllLive()) {
      if (s.packets.Live(p)) DestroyPacketLocked(p);
    }
    for (SimBuffer* b : s.buffers.AllLive()) {
      b->chainedIn = nullptr;
      DestroyBufferLocked(b);
    }
    ReleasePoolsLocked();
    memory.assign(s.memory.begin(), s.memory.end());
    s.memory.clear();

    s.driver = nullptr;  // km::Reset forgets the driver object itself
    s.reply = Reply::Good;
    s.plugin = nullptr;
    s.disabled = false;
    s.hooks = Hooks{};
    s.fail.fill(FailSwitch{});
    s.slotGate.reset();
    s.hooksRunning.store(0);
    s.awaitingHooks.store(0);
    CountArmedLocked();
    s.bindings.clear();
    s.bindingGraves.clear();
    s.filters.clear();
    s.filterGraves.clear();
    s.attachedFilter = nullptr;
    s.events.clear();
    s.recording = true;
    s.observer = nullptr;
    s.viewObserver = nullptr;
    s.observers.clear();
    s.viewObservers.clear();
    UpdateObservedLocked();
    s.faults.clear();
  }
  for (auto& [block, size] : memory) {
    km::LedgerUntrack(block, size, km::Ledger::Host);
    arena::Free(block);
  }
  SetFilterCount(1);
}

void SetReply(Reply reply) {
  Lock lock(S().mu);
  S().reply = reply;
}

bool Registered() {
  Lock lock(S().mu);
  return S().plugin != nullptr;
}

bool Attached() {
  Lock lock(S().mu);
  return AttachedLocked();
}

bool Disabled() {
  Lock lock(S().mu);
  return S().disabled;
}

void SetFilterCount(unsigned count) {
  State& s = S();
  Lock lock(s.mu);
  while (s.filters.size() > count) {
    // A filter that goes away stays readable for stale handles.
    if (s.attachedFilter == s.filters.back().get()) s.attachedFilter = nullptr;
    s.filterGraves.push_back(std::move(s.filters.back()));
    s.filters.pop_back();
  }
  while (s.filters.size() < count) {
    auto filter = std::make_unique<Filter>();
    filter->self = filter.get();
    filter->index = static_cast<unsigned>(s.filters.size());
    s.filters.push_back(std::move(filter));
  }
}

void FailSlot(QZ_SLOT slot, QZ_STATUS status, unsigned count, unsigned after) {
  if (slot < 0 || slot >= QZ_SLOT_COUNT) return;
  Lock lock(S().mu);
  S().fail[slot] = FailSwitch{status, count, after};
  CountArmedLocked();
}

void SetSlotGate(std::function<bool(QZ_SLOT slot, QZ_STATUS* status)> gate) {
  Lock lock(S().mu);
  if (gate) {
    S().slotGate = std::make_shared<const detail::SlotGateFn>(std::move(gate));
  } else {
    S().slotGate.reset();
  }
  CountArmedLocked();
}

Stats GetStats() {
  State& s = S();
  Lock lock(s.mu);
  Stats stats;
  stats.handedOver = s.handedOver;
  stats.held = s.held.size();
  stats.packetsAlive = s.packets.Alive();
  stats.buffersAlive = s.buffers.Alive();
  stats.memoryBlocks = s.memory.size();
  return stats;
}

std::vector<std::string> Faults() {
  Lock lock(S().mu);
  return S().faults;
}

}  // namespace hostsim
