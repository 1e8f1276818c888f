// Events and waits. One lock and one condition for every event: a set wakes
// all waiters and each looks at its own event again.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "internal.h"

namespace {

// How long a timed wait on the virtual clock gives other threads, in real
// time, to signal before it lets the time run out instead.
constexpr auto kVirtualWaitGrace = std::chrono::milliseconds(1);
// Longest single sleep of a real-time wait; the deadline is re-read after it.
constexpr int64_t kLongestRealSleep = km::kTicksPerSecond;

struct Waits {
  std::mutex mutex;
  std::condition_variable signalled;
};

Waits& W() {
  static Waits* waits = new Waits;
  return *waits;
}

// Takes the signal if there is one; a synchronization event lets one
// waiter through and resets.
bool ConsumeLocked(PRKEVENT event) {
  if (event->SignalState == 0) return false;
  if (event->Type == SynchronizationEvent) event->SignalState = 0;
  return true;
}

int64_t Deadline(LONGLONG timeout) {
  if (timeout > 0) return timeout;  // absolute system time
  const int64_t now = km::ClockNow();
  const int64_t relative =
      timeout == std::numeric_limits<LONGLONG>::min() ? std::numeric_limits<int64_t>::max() : -timeout;
  return now > std::numeric_limits<int64_t>::max() - relative ? std::numeric_limits<int64_t>::max()
                                                              : now + relative;
}

NTSTATUS TimedWait(PRKEVENT event, int64_t deadline) {
  Waits& w = W();
  std::unique_lock lock(w.mutex);
  for (;;) {
    if (ConsumeLocked(event)) return STATUS_SUCCESS;
    const int64_t remaining = deadline - km::ClockNow();
    if (remaining <= 0) return STATUS_TIMEOUT;
    if (km::ClockIsReal()) {
      const int64_t ticks = std::min(remaining, kLongestRealSleep);
      w.signalled.wait_for(lock, std::chrono::nanoseconds(ticks * 100));
      continue;
    }
    if (w.signalled.wait_for(lock, kVirtualWaitGrace, [&] { return event->SignalState != 0; })) {
      continue;
    }
    // Nobody came: the time passes virtually, and a timer that falls due on
    // the way may still signal the event.
    lock.unlock();
    km::ClockSet(deadline);
    lock.lock();
    return ConsumeLocked(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }
}

}  // namespace

namespace km::detail {

void WakeWaiters() {
  // Under the lock: a waiter between reading the clock and sleeping must not
  // miss this.
  std::lock_guard lock(W().mutex);
  W().signalled.notify_all();
}

}  // namespace km::detail

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard lock(W().mutex);
  Event->Type = Type;
  Event->SignalState = State ? 1 : 0;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
  UNREFERENCED_PARAMETER(Increment);
  UNREFERENCED_PARAMETER(Wait);
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
  Waits& w = W();
  std::lock_guard lock(w.mutex);
  const LONG previous = Event->SignalState;
  Event->SignalState = 1;
  w.signalled.notify_all();
  return previous;
}

VOID KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeResetEvent(PRKEVENT Event) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
  std::lock_guard lock(W().mutex);
  const LONG previous = Event->SignalState;
  Event->SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
  std::lock_guard lock(W().mutex);
  return Event->SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  UNREFERENCED_PARAMETER(WaitReason);
  UNREFERENCED_PARAMETER(WaitMode);
  UNREFERENCED_PARAMETER(Alertable);
  auto* event = static_cast<PRKEVENT>(Object);
  if (Timeout == nullptr || Timeout->QuadPart != 0) {
    km::detail::RequireIrqlAtMost(APC_LEVEL, "KeWaitForSingleObject with a timeout");
  }
  if (Timeout == nullptr) {
    Waits& w = W();
    std::unique_lock lock(w.mutex);
    w.signalled.wait(lock, [&] { return ConsumeLocked(event); });
    return STATUS_SUCCESS;
  }
  if (Timeout->QuadPart == 0) {
    std::lock_guard lock(W().mutex);
    return ConsumeLocked(event) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }
  return TimedWait(event, Deadline(Timeout->QuadPart));
}

VOID NdisInitializeEvent(PNDIS_EVENT Event) { KeInitializeEvent(&Event->Event, NotificationEvent, FALSE); }

VOID NdisSetEvent(PNDIS_EVENT Event) { KeSetEvent(&Event->Event, IO_NO_INCREMENT, FALSE); }

VOID NdisResetEvent(PNDIS_EVENT Event) { KeResetEvent(&Event->Event); }

BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<LONGLONG>(MsToWait) * km::kTicksPerMillisecond;
  const NTSTATUS status =
      KeWaitForSingleObject(&Event->Event, Executive, KernelMode, FALSE, MsToWait == 0 ? nullptr : &timeout);
  return status == STATUS_SUCCESS ? TRUE : FALSE;
}
