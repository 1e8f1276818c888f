// What the host saw (the event record and its observer), status events
// through the status hook, and request replies.
#include <optional>

#include "internal.h"

namespace hostsim {
namespace detail {

void UpdateObservedLocked() {
  State& s = S();
  s.observed.store(s.recording.load() || s.observer.load() || s.viewObserver.load(), std::memory_order_release);
}

void Emit(EventKind kind, std::string_view adapter, std::span<const uint8_t> frame, ULONG code) {
  State& s = S();
  if (!Observed()) return;
  const int64_t time = km::ClockNow();
  if (s.recording.load(std::memory_order_acquire)) {
    Lock lock(s.mu);
    s.events.push_back(Event{kind, std::string(adapter), Frame(frame.begin(), frame.end()), code, time});
  }
  const Observer* observer = s.observer.load(std::memory_order_acquire);
  const ViewObserver* view = s.viewObserver.load(std::memory_order_acquire);
  // The copy is taken first: the view's bytes may be reused once its
  // observer calls back into the host.
  std::optional<Event> copy;
  if (observer) copy = Event{kind, std::string(adapter), Frame(frame.begin(), frame.end()), code, time};
  if (view) (*view)(EventView{kind, adapter, frame, code, time});
  if (observer) (*observer)(*copy);
}

void RaiseOn(Binding* binding, ULONG code) {
  QZ_STATUS_HOOK hook;
  std::string adapter;
  {
    Lock lock(S().mu);
    if (!AttachedLocked()) return;
    hook = S().hooks.status;
    adapter = binding->settings.adapter;
    if (hook) BeginHookLocked();
  }
  Emit(EventKind::Status, adapter, {}, code);
  if (hook) {
    {
      AtDispatch irql("the status hook");
      hook(binding, code);
    }
    EndHook();
  }
}

}  // namespace detail

using namespace detail;

bool ReplyRequest(std::string_view adapter, ULONG oid, const std::vector<uint8_t>& information,
                  LONG status) {
  Binding* binding;
  QZ_REQUEST_REPLIED_HOOK hook = nullptr;
  {
    Lock lock(S().mu);
    binding = BindingByNameLocked(adapter);
    if (!binding) return false;
    if (ActiveLocked()) hook = S().hooks.requestReplied;
    if (hook) BeginHookLocked();
  }
  if (hook) {
    // The information lives for the call only, as a request's buffer does
    // once the reply has been passed on.
    std::vector<uint8_t> buffer = information;
    QZ_REQUEST request{};
    request.RequestType = 0;
    request.Oid = oid;
    request.InformationBuffer = buffer.empty() ? nullptr : buffer.data();
    request.InformationBufferLength = static_cast<ULONG>(buffer.size());
    request.BytesWritten = static_cast<ULONG>(buffer.size());
    request.BytesNeeded = 0;
    LONG replyStatus = status;
    {
      AtDispatch irql("the request-replied hook");
      hook(binding, &request, &replyStatus);
    }
    EndHook();
  }
  Flush();
  return true;
}

std::vector<Event> Events() {
  Lock lock(S().mu);
  return S().events;
}

void ClearEvents() {
  Lock lock(S().mu);
  S().events.clear();
}

namespace {

template <typename F>
void ReplaceObserverLocked(std::atomic<const F*>& current, std::vector<std::unique_ptr<const F>>& kept, F observer) {
  const F* installed = nullptr;
  if (observer) {
    kept.push_back(std::make_unique<const F>(std::move(observer)));
    installed = kept.back().get();
  }
  current.store(installed, std::memory_order_release);
  UpdateObservedLocked();
}

}  // namespace

void SetObserver(std::function<void(const Event&)> observer) {
  Lock lock(S().mu);
  ReplaceObserverLocked(S().observer, S().observers, std::move(observer));
}

void SetViewObserver(std::function<void(const EventView&)> observer) {
  Lock lock(S().mu);
  ReplaceObserverLocked(S().viewObserver, S().viewObservers, std::move(observer));
}

void SetRecording(bool record) {
  Lock lock(S().mu);
  S().recording.store(record, std::memory_order_release);
  UpdateObservedLocked();
}

}  // namespace hostsim
