// What the host saw (the event record and its observer), status events
// through the status hook, and request replies.
#include "internal.h"

namespace hostsim {
namespace detail {

void Emit(Event event) {
  event.time = km::ClockNow();
  std::shared_ptr<const Observer> observer;
  {
    Lock lock(S().mu);
    observer = S().observer;
    // The record keeps the event itself unless an observer wants it too.
    if (observer && *observer) {
      S().events.push_back(event);
    } else {
      S().events.push_back(std::move(event));
      return;
    }
  }
  (*observer)(event);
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
  Event event{EventKind::Status, adapter, {}, code, 0};
  Emit(std::move(event));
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
}

}  // namespace hostsim
