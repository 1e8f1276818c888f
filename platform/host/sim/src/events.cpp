// What the host saw (the event record and its observer), status events
// through the status hook, and request replies.
#include <optional>

#include "internal.h"

namespace hostsim {
namespace detail {

void UpdateObservedLocked() {
  State& s = S();
  s.observed.store(s.recording || s.observer || s.viewObserver, std::memory_order_release);
}

void Emit(EventKind kind, std::string_view adapter, std::span<const uint8_t> frame, ULONG code) {
  State& s = S();
  if (!Observed()) return;
  const int64_t time = km::ClockNow();
  std::shared_ptr<const Observer> observer;
  std::shared_ptr<const ViewObserver> view;
  {
    Lock lock(s.mu);
    observer = s.observer;
    view = s.viewObserver;
    if (s.recording) s.events.push_back(Event{kind, std::string(adapter), Frame(frame.begin(), frame.end()), code, time});
  }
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
  }
  Emit(EventKind::Status, adapter, {}, code);
  if (hook) {
    AtDispatch irql("the status hook");
    hook(binding, code);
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
    AtDispatch irql("the request-replied hook");
    hook(binding, &request, &replyStatus);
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

void SetObserver(std::function<void(const Event&)> observer) {
  Lock lock(S().mu);
  if (observer) {
    S().observer = std::make_shared<const Observer>(std::move(observer));
  } else {
    S().observer.reset();
  }
  UpdateObservedLocked();
}

void SetViewObserver(std::function<void(const EventView&)> observer) {
  Lock lock(S().mu);
  if (observer) {
    S().viewObserver = std::make_shared<const ViewObserver>(std::move(observer));
  } else {
    S().viewObserver.reset();
  }
  UpdateObservedLocked();
}

void SetRecording(bool record) {
  Lock lock(S().mu);
  S().recording = record;
  UpdateObservedLocked();
}

}  // namespace hostsim
