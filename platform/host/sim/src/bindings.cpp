// Bindings and filters: the driving side that adds and changes them, and
// the table's queries on them.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace hostsim {
namespace detail {

Binding* BindingByNameLocked(std::string_view adapter) {
  for (auto& b : S().bindings) {
    if (b->settings.adapter == adapter) return b.get();
  }
  return nullptr;
}

Binding* LiveBindingLocked(const void* binding, const char* op) {
  State& s = S();
  for (auto& b : s.bindings) {
    if (b.get() == binding) return b.get();
  }
  for (auto& b : s.bindingGraves) {
    if (b.get() == binding) return nullptr;
  }
  FaultLocked(std::string(op) + ": " +
              (binding ? "unknown binding " + Hex(binding) : std::string("no binding")));
  return nullptr;
}

namespace {

// ListBinding and ListFilter: Count in is the room, out the number written.
template <typename Object>
QZ_STATUS ListLocked(const std::vector<std::unique_ptr<Object>>& objects, PVOID* handles,
                     PULONG count) {
  if (!count || (*count != 0 && !handles)) return QZ_STATUS_INVALID_PARAMETER;
  size_t written = std::min<size_t>(*count, objects.size());
  for (size_t i = 0; i < written; i++) handles[i] = objects[i].get();
  *count = static_cast<ULONG>(written);
  return written < objects.size() ? QZ_STATUS_PARTIAL : QZ_STATUS_SUCCESS;
}

void PutU32(PUCHAR at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

}  // namespace

// ---------------------------------------------------------------------------
// Table entries
// ---------------------------------------------------------------------------
QZ_STATUS QzListBinding(PVOID plugin, QZ_BINDING* bindings, PULONG count) {
  HOST_GATE(plugin, QzSlotListBinding);
  Lock lock(S().mu);
  return ListLocked(S().bindings, bindings, count);
}

QZ_STATUS QzListFilter(PVOID plugin, QZ_FILTER_HANDLE* handles, PULONG count) {
  HOST_GATE(plugin, QzSlotListFilter);
  Lock lock(S().mu);
  return ListLocked(S().filters, handles, count);
}

QZ_STATUS QzAttachFilter(PVOID plugin, QZ_FILTER_HANDLE* filterHandle, QZ_FILTER_HANDLE handle) {
  HOST_GATE(plugin, QzSlotAttachFilter);
  if (!filterHandle) return QZ_STATUS_INVALID_PARAMETER;
  State& s = S();
  Lock lock(s.mu);
  for (auto& f : s.filters) {
    if (f.get() == handle) {
      s.attachedFilter = f.get();
      *filterHandle = handle;
      return QZ_STATUS_SUCCESS;
    }
  }
  return QZ_STATUS_INVALID_PARAMETER;
}

QZ_STATUS QzDetachFilter(PVOID plugin, QZ_FILTER_HANDLE handle) {
  HOST_GATE(plugin, QzSlotDetachFilter);
  State& s = S();
  Lock lock(s.mu);
  if (s.attachedFilter == nullptr || s.attachedFilter != handle) return QZ_STATUS_INVALID_PARAMETER;
  s.attachedFilter = nullptr;
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzGetNetworkAddr(PVOID plugin, QZ_BINDING binding, PVOID buffer, PULONG size) {
  HOST_GATE(plugin, QzSlotGetNetworkAddr);
  if (!size) return QZ_STATUS_INVALID_PARAMETER;
  Lock lock(S().mu);
  Binding* b = LiveBindingLocked(binding, "GetNetworkAddr");
  if (!b) return QZ_STATUS_INVALID_PARAMETER;
  const std::vector<uint32_t>& ips = b->settings.ips;
  ULONG listSize = ips.empty() ? 0 : static_cast<ULONG>(8 + 8 * ips.size());
  ULONG required = listSize;
  if (b->growth != 0) {
    // Every query asks for more than the one before, so a plug-in that
    // grows its buffer by less than that never catches up.
    b->queries++;
    required += b->growth * b->queries;
  }
  if (!buffer) {
    *size = required;
    return required == 0 ? QZ_STATUS_SUCCESS : QZ_STATUS_BUFFER_TOO_SMALL;
  }
  if (*size < required) {
    *size = required;
    return QZ_STATUS_BUFFER_TOO_SMALL;
  }
  if (listSize != 0) {
    auto* out = static_cast<PUCHAR>(buffer);
    PutU32(out, static_cast<uint32_t>(ips.size()));
    PutU32(out + 4, 8);
    static const UCHAR kMask[4] = {0xFF, 0xFF, 0xFF, 0x00};  // 255.255.255.0
    for (size_t i = 0; i < ips.size(); i++) {
      PutU32(out + 8 + 8 * i, ips[i]);
      std::memcpy(out + 12 + 8 * i, kMask, 4);
    }
  }
  *size = required;
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzGetMacAddress(PVOID plugin, QZ_BINDING binding, PUCHAR mac, PULONG length) {
  HOST_GATE(plugin, QzSlotGetMacAddress);
  if (!length) return QZ_STATUS_INVALID_PARAMETER;
  Lock lock(S().mu);
  Binding* b = LiveBindingLocked(binding, "GetMacAddress");
  if (!b) return QZ_STATUS_INVALID_PARAMETER;
  if (*length < 6) {
    *length = 6;
    return QZ_STATUS_BUFFER_TOO_SMALL;
  }
  if (!mac) return QZ_STATUS_INVALID_PARAMETER;
  std::memcpy(mac, b->settings.mac.data(), 6);
  *length = 6;
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzGetMacNameEx(PVOID plugin, QZ_BINDING binding, PCHAR name, PULONG length) {
  HOST_GATE(plugin, QzSlotGetMacNameEx);
  if (!length) return QZ_STATUS_INVALID_PARAMETER;
  Lock lock(S().mu);
  Binding* b = LiveBindingLocked(binding, "GetMacNameEx");
  if (!b) return QZ_STATUS_INVALID_PARAMETER;
  ULONG need = static_cast<ULONG>(b->settings.name.size() + 1);
  if (*length < need) {
    *length = need;
    return QZ_STATUS_BUFFER_TOO_SMALL;
  }
  if (!name) return QZ_STATUS_INVALID_PARAMETER;
  std::memcpy(name, b->settings.name.c_str(), need);
  *length = need;
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzGetMediaConnectStatus(PVOID plugin, QZ_BINDING binding, PULONG state) {
  HOST_GATE(plugin, QzSlotGetMediaConnectStatus);
  if (!state) return QZ_STATUS_INVALID_PARAMETER;
  Lock lock(S().mu);
  Binding* b = LiveBindingLocked(binding, "GetMediaConnectStatus");
  if (!b) return QZ_STATUS_INVALID_PARAMETER;
  *state = b->settings.connected ? QZ_MEDIA_CONNECTED : QZ_MEDIA_DISCONNECTED;
  return QZ_STATUS_SUCCESS;
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------
// Driving side
// ---------------------------------------------------------------------------
QZ_BINDING AddBinding(const BindingSetup& described) {
  Binding* binding;
  {
    State& s = S();
    Lock lock(s.mu);
    if (BindingByNameLocked(described.adapter)) return nullptr;
    auto b = std::make_unique<Binding>();
    b->self = b.get();
    b->settings = described;
    binding = b.get();
    s.bindings.push_back(std::move(b));
  }
  RaiseOn(binding, QZ_STATUS_BIND);
  Flush();
  return binding;
}

bool RemoveBinding(std::string_view adapter) {
  Binding* binding;
  {
    Lock lock(S().mu);
    binding = BindingByNameLocked(adapter);
    if (!binding) return false;
  }
  // The plug-in hears of the unbind while the binding is still listed.
  RaiseOn(binding, QZ_STATUS_UNBIND);
  {
    State& s = S();
    Lock lock(s.mu);
    auto it = std::find_if(s.bindings.begin(), s.bindings.end(),
                           [binding](const auto& b) { return b.get() == binding; });
    if (it != s.bindings.end()) {
      s.bindingGraves.push_back(std::move(*it));
      s.bindings.erase(it);
    }
  }
  Flush();
  return true;
}

QZ_BINDING FindBinding(std::string_view adapter) {
  Lock lock(S().mu);
  return BindingByNameLocked(adapter);
}

std::vector<std::string> Bindings() {
  Lock lock(S().mu);
  std::vector<std::string> names;
  for (auto& b : S().bindings) names.push_back(b->settings.adapter);
  return names;
}

bool SetAddresses(std::string_view adapter, const std::vector<uint32_t>& ips, bool raise) {
  Binding* binding;
  {
    Lock lock(S().mu);
    binding = BindingByNameLocked(adapter);
    if (!binding) return false;
    binding->settings.ips = ips;
  }
  if (raise) RaiseOn(binding, QZ_STATUS_ADDRESS_CHANGE);
  Flush();
  return true;
}

bool SetMediaConnected(std::string_view adapter, bool connected) {
  Lock lock(S().mu);
  Binding* binding = BindingByNameLocked(adapter);
  if (!binding) return false;
  binding->settings.connected = connected;
  return true;
}

bool SetAddressGrowth(std::string_view adapter, uint32_t bytes) {
  Lock lock(S().mu);
  Binding* binding = BindingByNameLocked(adapter);
  if (!binding) return false;
  binding->growth = bytes;
  binding->queries = 0;
  return true;
}

bool RaiseStatus(std::string_view adapter, ULONG code) {
  Binding* binding;
  {
    Lock lock(S().mu);
    binding = BindingByNameLocked(adapter);
    if (!binding) return false;
  }
  RaiseOn(binding, code);
  Flush();
  return true;
}

}  // namespace hostsim
