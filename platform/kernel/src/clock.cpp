// The system clock and the NDIS one-shot timers. The clock is virtual unless
// switched to real time: virtual time moves only when someone moves it, and
// the mover runs the timers that fall due on its way.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal.h"

namespace {

using Steady = std::chrono::steady_clock;
using Key = std::pair<int64_t, uint64_t>;  // due time, sequence

struct Clock {
  std::mutex mutex;  // everything below
  std::condition_variable changed;
  bool real = false;
  int64_t now = 0;  // virtual time, or the time at the switch to real time
  Steady::time_point realStart;
  std::map<Key, PNDIS_TIMER> queue;
  std::unordered_map<PNDIS_TIMER, Key> armed;
  uint64_t sequence = 0;
  uint64_t generation = 0;  // tells a clock thread that it has been retired
  std::thread thread;
  std::function<void(PVOID)> gate;
  // Serialises the threads that move virtual time; recursive because a timer
  // routine may move it too.
  std::recursive_mutex advancing;
};

// Never destroyed: a clock thread or a late timer must not meet a dead clock.
Clock& C() {
  static Clock* clock = new Clock;
  return *clock;
}

int64_t Saturate(int64_t base, int64_t delta) {
  if (delta > 0 && base > std::numeric_limits<int64_t>::max() - delta) {
    return std::numeric_limits<int64_t>::max();
  }
  return base + delta;
}

int64_t NowLocked(const Clock& c) {
  if (!c.real) return c.now;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - c.realStart);
  return Saturate(c.now, elapsed.count() / 100);
}

void DisarmLocked(Clock& c, PNDIS_TIMER timer) {
  auto it = c.armed.find(timer);
  if (it == c.armed.end()) return;
  c.queue.erase(it->second);
  c.armed.erase(it);
  timer->Armed = 0;
}

// A timer taken off the queue, with the gate it passes before it runs.
struct DueTimer {
  PNDIS_TIMER_FUNCTION routine;
  PVOID context;
  int64_t due;
  std::function<void(PVOID)> gate;
};

// Takes the first timer due at or before Time off the queue; none when no
// timer is due.
bool PopDueLocked(Clock& c, int64_t time, DueTimer* out) {
  auto it = c.queue.begin();
  if (it == c.queue.end() || it->first.first > time) return false;
  PNDIS_TIMER timer = it->second;
  out->due = it->first.first;
  out->routine = timer->Function;
  out->context = timer->Context;
  out->gate = c.gate;
  DisarmLocked(c, timer);
  return true;
}

// Unlocked: routines re-arm timers and read the clock, and a gate waits.
void RunDue(const DueTimer& timer) {
  if (timer.gate) timer.gate(timer.context);
  km::detail::RunAtDispatch(timer.routine, timer.context);
}

void ClockThread(uint64_t generation) {
  Clock& c = C();
  std::unique_lock lock(c.mutex);
  while (c.real && c.generation == generation) {
    DueTimer timer;
    const int64_t now = NowLocked(c);
    if (PopDueLocked(c, now, &timer)) {
      lock.unlock();
      RunDue(timer);
      lock.lock();
      continue;
    }
    if (c.queue.empty()) {
      c.changed.wait(lock);
    } else {
      // Bounded so that a far-off due time cannot overflow the duration.
      const int64_t ticks = std::min<int64_t>(c.queue.begin()->first.first - now, km::kTicksPerSecond);
      c.changed.wait_for(lock, std::chrono::nanoseconds(ticks * 100));
    }
  }
}

// Stops the clock thread (if any) and waits for it, unless it is the caller.
void RetireClockThread(std::unique_lock<std::mutex>& lock) {
  Clock& c = C();
  ++c.generation;
  c.changed.notify_all();
  std::thread thread = std::move(c.thread);
  lock.unlock();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // switched back from inside one of its own timer routines
    } else {
      thread.join();
    }
  }
  lock.lock();
}

// Moves real time forward by Delta; the clock thread runs what fell due.
// False when the clock is virtual.
bool ShiftRealTime(int64_t delta) {
  Clock& c = C();
  {
    std::lock_guard lock(c.mutex);
    if (!c.real) return false;
    if (delta > 0) c.now = Saturate(c.now, delta);
    c.changed.notify_all();
  }
  km::detail::WakeWaiters();
  return true;
}

}  // namespace

namespace km {

void ClockUseRealTime(bool real) {
  Clock& c = C();
  std::unique_lock lock(c.mutex);
  if (real == c.real) return;
  if (real) {
    c.realStart = Steady::now();
    c.real = true;
    c.thread = std::thread(ClockThread, ++c.generation);
  } else {
    c.now = NowLocked(c);
    c.real = false;
    RetireClockThread(lock);
  }
  lock.unlock();
  detail::WakeWaiters();
}

bool ClockIsReal() {
  std::lock_guard lock(C().mutex);
  return C().real;
}

int64_t ClockNow() {
  std::lock_guard lock(C().mutex);
  return NowLocked(C());
}

void ClockSet(int64_t time) {
  Clock& c = C();
  const int64_t now = ClockNow();
  if (ShiftRealTime(time > now ? time - now : 0)) return;
  std::lock_guard advancing(c.advancing);
  for (;;) {
    DueTimer timer;
    {
      std::lock_guard lock(c.mutex);
      if (c.real) return;
      const int64_t target = std::max(time, c.now);
      if (!PopDueLocked(c, target, &timer)) {
        c.now = target;
        return;
      }
      c.now = std::max(c.now, timer.due);
    }
    RunDue(timer);
  }
}

void ClockChangeSystemTime(int64_t time) {
  Clock& c = C();
  {
    std::lock_guard lock(c.mutex);
    const int64_t now = NowLocked(c);
    if (time <= now) return;
    const int64_t delta = time - now;
    c.now = Saturate(c.now, delta);
    // The timers are relative: each keeps what it had left to wait.
    std::map<Key, PNDIS_TIMER> moved;
    for (auto& [key, timer] : c.queue) {
      const Key shifted{Saturate(key.first, delta), key.second};
      moved.emplace(shifted, timer);
      c.armed[timer] = shifted;
    }
    c.queue = std::move(moved);
    c.changed.notify_all();
  }
  detail::WakeWaiters();
}

void ClockAdvance(int64_t delta) {
  if (delta < 0) delta = 0;
  if (ShiftRealTime(delta)) return;
  ClockSet(Saturate(ClockNow(), delta));
}

size_t TimersArmed() {
  std::lock_guard lock(C().mutex);
  return C().armed.size();
}

void ClockSetTimerGate(std::function<void(PVOID context)> gate) {
  std::lock_guard lock(C().mutex);
  C().gate = std::move(gate);
}

namespace detail {

void ResetClock() {
  ClockUseRealTime(false);
  Clock& c = C();
  std::lock_guard lock(c.mutex);
  // Forgotten without a touch: the memory of a timer still armed may be gone.
  c.armed.clear();
  c.queue.clear();
  c.now = 0;
  c.sequence = 0;
  c.gate = nullptr;
}

}  // namespace detail
}  // namespace km

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = km::ClockNow(); }

VOID NdisInitializeTimer(PNDIS_TIMER Timer, PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext) {
  Clock& c = C();
  std::lock_guard lock(c.mutex);
  // A timer initialised again while armed must not fire from its old arming.
  DisarmLocked(c, Timer);
  *Timer = NDIS_TIMER{};
  Timer->Function = TimerFunction;
  Timer->Context = FunctionContext;
}

VOID NdisSetTimer(PNDIS_TIMER Timer, UINT MillisecondsToDelay) {
  Clock& c = C();
  std::lock_guard lock(c.mutex);
  if (Timer->Function == nullptr) km::BugCheck("NdisSetTimer on a timer without a routine");
  DisarmLocked(c, Timer);
  const Key key{Saturate(NowLocked(c), int64_t{MillisecondsToDelay} * km::kTicksPerMillisecond),
                ++c.sequence};
  Timer->DueTime = key.first;
  Timer->Sequence = key.second;
  Timer->Armed = 1;
  c.queue.emplace(key, Timer);
  c.armed.emplace(Timer, key);
  c.changed.notify_all();
}

VOID NdisCancelTimer(PNDIS_TIMER Timer, PBOOLEAN TimerCancelled) {
  Clock& c = C();
  std::lock_guard lock(c.mutex);
  const bool armed = c.armed.count(Timer) != 0;
  DisarmLocked(c, Timer);
  c.changed.notify_all();
  *TimerCancelled = armed ? TRUE : FALSE;
}
