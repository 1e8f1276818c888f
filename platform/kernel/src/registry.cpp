// The registry: keys by full path, each with its named values, and the key
// handles drivers open on them. Names compare without regard to case.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace {

struct Value {
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;
};

// Holds the path and not a pointer to the key, so a key may be deleted while handles to it are
// open. If the key is created again, those handles work again.
struct OpenKey {
  std::string path;  // lower case
};

// The keys form a flat map of full paths, not a tree: a key may exist without its parent. A
// handle's value is the address of its OpenKey, but it is looked up in handles before use.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, Value>> keys;  // lower-case path -> values
  std::map<HANDLE, std::unique_ptr<OpenKey>> handles;
};

Registry& R() {
  static Registry* registry = new Registry;
  return *registry;
}

// "\Registry\Machine\" becomes "\registry\machine", so both spellings reach the same key. A lone
// backslash is kept. Paths must pass through here before they are used as map keys.
std::string KeyPath(std::string_view path) {
  std::string lower = km::detail::Lower(path);
  while (lower.size() > 1 && lower.back() == '\\') lower.pop_back();
  return lower;
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  UNREFERENCED_PARAMETER(DesiredAccess);
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
  if (KeyHandle == nullptr || ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  std::string path = km::detail::Narrow(ObjectAttributes->ObjectName);
  if (ObjectAttributes->RootDirectory != nullptr) {
    // A name relative to a key already open.
    auto root = r.handles.find(ObjectAttributes->RootDirectory);
    if (root == r.handles.end()) return STATUS_INVALID_HANDLE;
    // The root's path is already in lower case and the added name is not yet, so KeyPath has to
    // run after the join.
    path = root->second->path + "\\" + path;
  }
  path = KeyPath(path);
  if (r.keys.count(path) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto handle = std::make_unique<OpenKey>(OpenKey{path});
  *KeyHandle = handle.get();
  // get() yields the pointer before emplace takes over the unique_ptr, since std::move by itself
  // is just a cast. The OpenKey stays at the address given to the caller.
  r.handles.emplace(handle.get(), std::move(handle));
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  auto handle = r.handles.find(KeyHandle);
  if (handle == r.handles.end()) return STATUS_INVALID_HANDLE;
  if (KeyValueInformationClass != KeyValuePartialInformation || ResultLength == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  auto key = r.keys.find(handle->second->path);
  if (key == r.keys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;  // deleted while open
  auto value = key->second.find(km::detail::Lower(km::detail::Narrow(ValueName)));
  if (value == key->second.end()) return STATUS_OBJECT_NAME_NOT_FOUND;

  // The header is three ULONGs, 12 bytes, so a REG_DWORD value needs 16. With Length 16 or more
  // all is copied; with 14, the header and two data bytes go out with STATUS_BUFFER_OVERFLOW; with
  // 8, nothing is written to the buffer. ResultLength is set in all three cases, so a caller can
  // ask for the size first.
  constexpr size_t kHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
  const std::vector<uint8_t>& data = value->second.data;
  *ResultLength = static_cast<ULONG>(kHeader + data.size());
  if (Length < kHeader) return STATUS_BUFFER_TOO_SMALL;

  // Copied byte-wise: the caller's buffer need not be aligned.
  const ULONG header[3] = {0, value->second.type, static_cast<ULONG>(data.size())};
  static_assert(sizeof(header) == kHeader);
  auto* out = static_cast<uint8_t*>(KeyValueInformation);
  std::memcpy(out, header, kHeader);
  // Length is at least kHeader here, so the subtraction can't wrap.
  const size_t fits = std::min<size_t>(data.size(), Length - kHeader);
  // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
  if (fits != 0) std::memcpy(out + kHeader, data.data(), fits);
  return fits < data.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  return r.handles.erase(Handle) != 0 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

namespace km {

void RegistryCreateKey(std::string_view path) {
  std::lock_guard lock(R().mutex);
  // Indexing creates the key if it is missing and leaves the values of an existing one alone.
  R().keys[KeyPath(path)];
}

void RegistryDeleteKey(std::string_view path) {
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  // The key goes with everything below it.
  const std::string key = KeyPath(path);
  // The added backslash keeps siblings apart: deleting \a\b takes \a\b\c but not \a\bc. The whole
  // map is scanned because the keys below need not follow their parent directly: \a\b2 sorts
  // between \a\b and \a\b\c.
  const std::string below = key + "\\";
  for (auto it = r.keys.begin(); it != r.keys.end();) {
    it = it->first == key || it->first.starts_with(below) ? r.keys.erase(it) : std::next(it);
  }
}

void RegistrySetValue(std::string_view path, std::string_view name, ULONG type,
                      const std::vector<uint8_t>& data) {
  std::lock_guard lock(R().mutex);
  // Creates the key if needed and replaces both type and data of an existing value.
  R().keys[KeyPath(path)][detail::Lower(name)] = Value{type, data};
}

void RegistrySetDword(std::string_view path, std::string_view name, uint32_t value) {
  // Stored lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
  RegistrySetValue(path, name, REG_DWORD,
                   {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

void RegistryDeleteValue(std::string_view path, std::string_view name) {
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  // Uses find, since indexing would create the key just to delete a value from it.
  auto key = r.keys.find(KeyPath(path));
  if (key != r.keys.end()) key->second.erase(detail::Lower(name));
}

size_t RegistryOpenHandles() {
  std::lock_guard lock(R().mutex);
  return R().handles.size();
}

namespace detail {

void ResetRegistry() {
  Registry& r = R();
  std::lock_guard lock(r.mutex);
  r.keys.clear();
  r.handles.clear();
}

}  // namespace detail
}  // namespace km
