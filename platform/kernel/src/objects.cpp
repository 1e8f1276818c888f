// The object namespace: driver objects, device objects and their names,
// symbolic links, and the file objects that hold devices open.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "arena/arena.h"
#include "internal.h"

namespace {

// Object type numbers, as kept in each object's Type field.
constexpr CSHORT kTypeDevice = 3;
constexpr CSHORT kTypeDriver = 4;
constexpr CSHORT kTypeFile = 5;
// How many links a name may pass through before it counts as unresolved.
constexpr int kMaxLinkDepth = 32;

// The map owns each box through a unique_ptr, so object and both strings keep their addresses from
// LoadDriver until the entry is erased. Drivers hold raw pointers to object, and its
// UNICODE_STRING fields point into the strings beside it.
struct DriverBox : arena::Placed {
  DRIVER_OBJECT object{};
  std::u16string name;
  std::u16string registryPath;
  UNICODE_STRING registryPathString{};
  // Deleted while devices of it were still alive: kept until Reset so that
  // their DriverObject does not dangle.
  bool zombie = false;
  // From the start of its unload on, no request of the opener enters it.
  bool unloading = false;
  size_t dispatching = 0;  // the opener's requests inside its dispatch routines
};

// Bookkeeping for one DEVICE_OBJECT. The memory goes once deleted is set and references is zero,
// whichever comes last: IoDeleteDevice frees an unreferenced device at once, otherwise
// DropDeviceReferenceLocked does it later.
struct DeviceBox {
  bool secured = false;             // created with a security string
  std::vector<std::string> allowed; // principals of its allow entries
  std::string name;  // object-namespace form; empty for an unnamed device
  bool deleted = false;
  size_t references = 0;  // file objects and explicit references
};

struct FileBox {
  size_t references = 1;
  PDEVICE_OBJECT device;  // kept here: the object's own field is the driver's to read
};

// One mutex guards all of these maps and the boxes in them. It is not recursive, so helpers ending
// in Locked expect it to be held already, and driver code is entered with it released. Maps keyed
// by pointer let a caller's pointer be looked up before it is dereferenced.
struct Objects {
  std::mutex mutex;
  std::map<PDRIVER_OBJECT, std::unique_ptr<DriverBox>> drivers;
  std::map<PDEVICE_OBJECT, std::unique_ptr<DeviceBox>> devices;  // not yet freed
  std::map<std::string, PDEVICE_OBJECT> names;
  std::map<std::string, std::string> links;  // both sides in object-namespace form
  std::map<PFILE_OBJECT, FileBox> files;
  std::condition_variable left;  // a request left its driver
};

// Built on first use, which the language makes thread-safe, and not destroyed at exit, so late
// callers during static destruction still find it.
Objects& O() {
  static Objects* objects = new Objects;
  return *objects;
}

// LoadDriver puts this in each dispatch slot before the driver's entry runs. The status is written
// before IoCompleteRequest, because the IRP may be gone once it is completed; for the same reason
// the return value is the constant and is not read back from the IRP.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  UNREFERENCED_PARAMETER(DeviceObject);
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Length leaves out the terminating zero and MaximumLength includes it: three characters give 6
// and 8. The result points into text, so text must neither move nor change while the result is in
// use.
UNICODE_STRING Counted(std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return UNICODE_STRING{bytes, static_cast<USHORT>(bytes + sizeof(WCHAR)), text.data()};
}

// Length counts bytes, so at least one whole WCHAR must be there before Buffer[0] may be read.
bool ValidName(PUNICODE_STRING name) {
  return name != nullptr && name->Buffer != nullptr && name->Length >= sizeof(WCHAR) &&
         name->Buffer[0] == u'\\';
}

// Erasing the map entry destroys the DeviceBox, so a reference to the box held by the caller
// dangles after this call. The extension pointer lives in the device object and has to be read
// before that object is deleted.
void FreeDeviceLocked(Objects& o, PDEVICE_OBJECT device) {
  o.devices.erase(device);
  arena::Free(device->DeviceExtension);
  arena::Delete(device);
}

void DropDeviceReferenceLocked(Objects& o, PDEVICE_OBJECT device) {
  auto it = o.devices.find(device);
  if (it == o.devices.end()) return;
  DeviceBox& box = *it->second;
  // The count is unsigned: taking one from zero would wrap to a huge value and the device would
  // stay alive for good.
  if (box.references == 0) km::BugCheck("device object dereferenced more often than referenced");
  if (--box.references == 0 && box.deleted) FreeDeviceLocked(o, device);
}

// Deletes a driver object, or keeps it as a zombie while devices need it.
void RetireDriverLocked(Objects& o, PDRIVER_OBJECT driver) {
  auto it = o.drivers.find(driver);
  if (it == o.drivers.end()) return;
  for (const auto& [device, box] : o.devices) {
    if (device->DriverObject == driver) {
      it->second->zombie = true;
      return;
    }
  }
  o.drivers.erase(it);
}

// Each pass looks up one name, devices first, then follows one link. With a link from
// \dosdevices\x to \device\x, the first pass replaces the name and the second finds the device. A
// loop of links runs out of passes and gives null. A device behind 31 links is still found, one
// behind 32 is not.
PDEVICE_OBJECT ResolveLocked(const Objects& o, std::string name) {
  for (int depth = 0; depth < kMaxLinkDepth; ++depth) {
    auto device = o.names.find(name);
    if (device != o.names.end()) return device->second;
    auto link = o.links.find(name);
    if (link == o.links.end()) return nullptr;
    name = link->second;
  }
  return nullptr;
}

void RequirePassive(const char* who) { km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, who); }

// Used right after a driver callback, so that a raised IRQL is reported against the routine that
// left it raised and not in some later call.
void RequireReturnAtPassive(const char* who) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    km::detail::BugCheckF("%s returned at IRQL %u", who, KeGetCurrentIrql());
  }
}

}  // namespace

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
  RequirePassive("IoCreateDevice");
  if (DriverObject == nullptr || DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
  std::string name;
  if (DeviceName != nullptr) {
    if (!ValidName(DeviceName)) return STATUS_OBJECT_NAME_INVALID;
    name = km::detail::ObjectName(km::detail::Narrow(DeviceName));
  }
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  // Devices and links share one namespace, so a name may be in one map or the other but not in
  // both. An unnamed device skips the test and can't collide.
  if (!name.empty() && (o.names.count(name) != 0 || o.links.count(name) != 0)) {
    return STATUS_OBJECT_NAME_COLLISION;
  }
  void* extension = nullptr;
  // The extension is allocated before the device object, so a failure here returns with nothing to
  // undo. A size of zero leaves DeviceExtension null.
  if (DeviceExtensionSize != 0) {
    extension = arena::Allocate(DeviceExtensionSize);
    if (extension == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(extension, 0, DeviceExtensionSize);
  }
  auto* device = arena::New<DEVICE_OBJECT>();
  device->Type = kTypeDevice;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  device->DriverObject = DriverObject;
  device->DeviceExtension = extension;
  device->DeviceType = DeviceType;
  device->Characteristics = DeviceCharacteristics;
  device->Exclusive = Exclusive;
  device->StackSize = 1;
  // The new device goes to the head of the driver's list, which therefore runs from newest to
  // oldest.
  device->NextDevice = DriverObject->DeviceObject;
  DriverObject->DeviceObject = device;
  auto box = std::make_unique<DeviceBox>();
  box->name = name;
  // A borrowed pointer. Moving the unique_ptr into the map on the next line does not move the box
  // itself, so it stays valid until the map entry is erased.
  device->KernelPrivate = box.get();
  o.devices.emplace(device, std::move(box));
  if (!name.empty()) o.names.emplace(name, device);
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

namespace {

// The principals of the allow entries "(A;flags;rights;object;inherit;SID)"
// of an SDDL string.
std::vector<std::string> AllowedPrincipals(const std::string& sddl) {
  std::vector<std::string> allowed;
  size_t at = 0;
  while ((at = sddl.find('(', at)) != std::string::npos) {
    const size_t end = sddl.find(')', at);
    if (end == std::string::npos) break;
    std::vector<std::string> fields;
    size_t start = at + 1;
    // The test against end stops at a semicolon that belongs to a later entry. The last field has
    // no semicolon after it, so it is added after the loop.
    for (size_t semi; (semi = sddl.find(';', start)) != std::string::npos && semi < end; start = semi + 1) {
      fields.push_back(sddl.substr(start, semi - start));
    }
    fields.push_back(sddl.substr(start, end - start));
    if (fields.size() == 6 && fields[0] == "A" && !fields[5].empty()) allowed.push_back(fields[5]);
    at = end + 1;
  }
  return allowed;
}

}  // namespace

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PCUNICODE_STRING DefaultSDDLString, const GUID* DeviceClassGuid,
                              PDEVICE_OBJECT* DeviceObject) {
  UNREFERENCED_PARAMETER(DeviceClassGuid);
  if (DefaultSDDLString == nullptr) return STATUS_INVALID_PARAMETER;
  std::vector<std::string> allowed = AllowedPrincipals(km::detail::Narrow(DefaultSDDLString));
  // A string that allows nobody is refused before the device is created, so there is no device to
  // take back.
  if (allowed.empty()) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics,
                                   Exclusive, DeviceObject);
  if (!NT_SUCCESS(status)) return status;
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  DeviceBox& box = *o.devices.at(*DeviceObject);
  box.secured = true;
  box.allowed = std::move(allowed);
  return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  RequirePassive("IoDeleteDevice");
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  auto it = o.devices.find(DeviceObject);
  // After a first delete the device is either gone from the map or, while references hold it,
  // still there with deleted set. Both count as deleted twice.
  if (it == o.devices.end() || it->second->deleted) {
    km::BugCheck("IoDeleteDevice of a device object that does not exist (deleted twice?)");
  }
  DeviceBox& box = *it->second;
  // The walk goes over the pointers that lead to each device, not over the devices, so the list
  // head needs no case of its own. Deleting B from C, B, A makes C's NextDevice point to A.
  for (PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject; *link != nullptr;
       link = &(*link)->NextDevice) {
    if (*link == DeviceObject) {
      *link = DeviceObject->NextDevice;
      break;
    }
  }
  DeviceObject->NextDevice = nullptr;
  // The name is free for a new device at once, even while open file objects keep the old device's
  // memory. Links to the name stay and will lead to whichever device takes it next.
  if (!box.name.empty()) o.names.erase(box.name);
  box.deleted = true;
  // Open file objects keep the memory until the last of them goes.
  if (box.references == 0) FreeDeviceLocked(o, DeviceObject);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
  RequirePassive("IoCreateSymbolicLink");
  if (!ValidName(SymbolicLinkName) || !ValidName(DeviceName)) return STATUS_OBJECT_NAME_INVALID;
  const std::string link = km::detail::ObjectName(km::detail::Narrow(SymbolicLinkName));
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  if (o.links.count(link) != 0 || o.names.count(link) != 0) return STATUS_OBJECT_NAME_COLLISION;
  // The target is stored as text and need not exist yet; ResolveLocked looks it up at each open.
  // It may itself be a link.
  o.links.emplace(link, km::detail::ObjectName(km::detail::Narrow(DeviceName)));
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
  RequirePassive("IoDeleteSymbolicLink");
  if (!ValidName(SymbolicLinkName)) return STATUS_OBJECT_NAME_INVALID;
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  // Looks among the links alone, so the name of a device gives STATUS_OBJECT_NAME_NOT_FOUND.
  return o.links.erase(km::detail::ObjectName(km::detail::Narrow(SymbolicLinkName))) != 0
             ? STATUS_SUCCESS
             : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject) {
  UNREFERENCED_PARAMETER(DesiredAccess);
  RequirePassive("IoGetDeviceObjectPointer");
  if (ObjectName == nullptr || FileObject == nullptr || DeviceObject == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  PDEVICE_OBJECT device = nullptr;
  // The one reference handed out is on the file object, which in turn holds the device. The caller
  // ends both with ObDereferenceObject on the file; the device pointer is good only until then,
  // unless referenced separately. No create request reaches the driver on this path.
  PFILE_OBJECT file = km::detail::OpenFileObject(km::detail::Narrow(ObjectName), &device);
  if (file == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  *FileObject = file;
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

VOID ObReferenceObject(PVOID Object) {
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  // The pointer is just a key here: nothing is read through it until one of the maps knows it, so
  // a stale pointer ends in the bug check.
  if (auto file = o.files.find(static_cast<PFILE_OBJECT>(Object)); file != o.files.end()) {
    ++file->second.references;
  } else if (auto device = o.devices.find(static_cast<PDEVICE_OBJECT>(Object)); device != o.devices.end()) {
    ++device->second->references;
  } else {
    km::BugCheck("ObReferenceObject of an object that does not exist");
  }
}

VOID ObDereferenceObject(PVOID Object) {
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  if (auto file = o.files.find(static_cast<PFILE_OBJECT>(Object)); file != o.files.end()) {
    if (--file->second.references != 0) return;
    // Both pointers are copied out first, because erasing the entry invalidates the iterator.
    PFILE_OBJECT fileObject = file->first;
    PDEVICE_OBJECT device = file->second.device;
    o.files.erase(file);
    DropDeviceReferenceLocked(o, device);
    arena::Delete(fileObject);
  } else if (o.devices.count(static_cast<PDEVICE_OBJECT>(Object)) != 0) {
    DropDeviceReferenceLocked(o, static_cast<PDEVICE_OBJECT>(Object));
  } else {
    km::BugCheck("ObDereferenceObject of an object that does not exist (released twice?)");
  }
}

namespace km {

NTSTATUS LoadDriver(std::string_view name, PDRIVER_INITIALIZE entry, std::string_view registryPath,
                    PDRIVER_OBJECT* driver) {
  RequirePassive("LoadDriver");
  if (entry == nullptr) return STATUS_INVALID_PARAMETER;
  auto box = std::make_unique<DriverBox>();
  box->name = detail::Widen(name);
  box->registryPath = detail::Widen(registryPath);
  // Made after registryPath has its final text, since the counted string points into it. Moving
  // the box into the map later leaves the text where it is.
  box->registryPathString = Counted(box->registryPath);
  DRIVER_OBJECT& object = box->object;
  object.Type = kTypeDriver;
  object.Size = sizeof(DRIVER_OBJECT);
  object.DriverName = Counted(box->name);
  object.DriverInit = entry;
  for (PDRIVER_DISPATCH& dispatch : object.MajorFunction) dispatch = InvalidDeviceRequest;
  // Taken before the box is moved from, which leaves the local box null.
  PDRIVER_OBJECT created = &object;
  PUNICODE_STRING path = &box->registryPathString;
  {
    // The lock covers just the insertion. The entry routine will usually call IoCreateDevice,
    // which takes the same mutex and would deadlock if it were still held here.
    std::lock_guard lock(O().mutex);
    O().drivers.emplace(created, std::move(box));
  }
  const NTSTATUS status = entry(created, path);
  RequireReturnAtPassive("DriverEntry");
  if (!NT_SUCCESS(status)) {
    std::lock_guard lock(O().mutex);
    // DriverUnload is not called after a failed entry. If the entry left devices behind, the
    // driver object stays as a zombie for them.
    RetireDriverLocked(O(), created);
    return status;
  }
  if (driver != nullptr) *driver = created;
  return status;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
  RequirePassive("UnloadDriver");
  {
    std::unique_lock lock(O().mutex);
    auto it = O().drivers.find(driver);
    if (it == O().drivers.end() || it->second->zombie || it->second->unloading) {
      BugCheck("UnloadDriver of a driver that is not loaded");
    }
    // The unload frees what the dispatch routines use: it waits for those
    // running, and lets no request in from now on.
    DriverBox& box = *it->second;
    box.unloading = true;
    // The wait gives up the mutex while it sleeps, which lets LeaveDriver in to count down. As
    // unloading is already set, EnterDriver can't raise the count again.
    O().left.wait(lock, [&box] { return box.dispatching == 0; });
  }
  // Runs without the lock, because unload routines call IoDeleteDevice and IoDeleteSymbolicLink,
  // which take it. The driver is still in the map at this point and is retired only afterwards,
  // when its devices should be gone.
  if (driver->DriverUnload != nullptr) {
    driver->DriverUnload(driver);
    RequireReturnAtPassive("DriverUnload");
  }
  std::lock_guard lock(O().mutex);
  RetireDriverLocked(O(), driver);
}

// Tests device names alone and follows no links: a name that is a link gives false even if it
// leads to a device.
bool DeviceExists(std::string_view name) {
  std::lock_guard lock(O().mutex);
  return O().names.count(detail::ObjectName(name)) != 0;
}

bool SymbolicLinkExists(std::string_view name) {
  std::lock_guard lock(O().mutex);
  return O().links.count(detail::ObjectName(name)) != 0;
}

size_t DeviceCount() {
  std::lock_guard lock(O().mutex);
  size_t count = 0;
  // Deleted devices still held by references are in the map but are not counted.
  for (const auto& [device, box] : O().devices) count += box->deleted ? 0 : 1;
  return count;
}

size_t SymbolicLinkCount() {
  std::lock_guard lock(O().mutex);
  return O().links.size();
}

size_t FileObjectsAlive() {
  std::lock_guard lock(O().mutex);
  return O().files.size();
}

namespace detail {

// One matching entry is enough. With SY and BA allowed, Caller::System passes and Caller::User
// does not. Codes other than the four tested here admit nobody, and a device made without a
// security string admits every caller.
bool DeviceAdmits(PDEVICE_OBJECT device, km::Caller caller) {
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  auto it = o.devices.find(device);
  if (it == o.devices.end()) return false;
  const DeviceBox& box = *it->second;
  if (!box.secured) return true;
  for (const std::string& who : box.allowed) {
    // The system account is a member of the administrators.
    if (who == "WD" || who == "AU") return true;
    if (who == "BA" && caller != km::Caller::User) return true;
    if (who == "SY" && caller == km::Caller::System) return true;
  }
  return false;
}

PFILE_OBJECT OpenFileObject(std::string_view objectName, PDEVICE_OBJECT* device) {
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  // Resolving and taking the reference happen under one lock, so the device can't be freed in
  // between. A deleted device has lost its name and is not found.
  PDEVICE_OBJECT found = ResolveLocked(o, ObjectName(objectName));
  if (found == nullptr) return nullptr;
  auto* file = arena::New<FILE_OBJECT>();
  file->Type = kTypeFile;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = found;
  o.files.emplace(file, FileBox{1, found});
  ++o.devices.at(found)->references;
  *device = found;
  return file;
}

bool FileObjectAlive(PFILE_OBJECT file) {
  std::lock_guard lock(O().mutex);
  return O().files.count(file) != 0;
}

// A non-null result holds off UnloadDriver and must be paired with one LeaveDriver, also when no
// request is sent after all. Null means that the device is gone or its driver takes no more
// requests.
PDRIVER_OBJECT EnterDriver(PDEVICE_OBJECT device) {
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  auto it = o.devices.find(device);
  if (it == o.devices.end() || it->second->deleted) return nullptr;
  auto driver = o.drivers.find(device->DriverObject);
  if (driver == o.drivers.end() || driver->second->zombie || driver->second->unloading) return nullptr;
  driver->second->dispatching++;
  return device->DriverObject;
}

void LeaveDriver(PDRIVER_OBJECT driver) {
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  auto it = o.drivers.find(driver);
  if (it == o.drivers.end() || it->second->dispatching == 0) {
    km::BugCheck("LeaveDriver without a request inside the driver");
  }
  // Unloads of different drivers wait on the same condition variable, so all are woken and each
  // checks its own count again.
  if (--it->second->dispatching == 0) o.left.notify_all();
}

// Frees everything whatever the reference counts say and calls no driver routine. Zombie drivers,
// which nothing else removes, go here too.
void ResetObjects() {
  Objects& o = O();
  std::lock_guard lock(o.mutex);
  for (const auto& [file, box] : o.files) arena::Delete(file);
  o.files.clear();
  for (const auto& [device, box] : o.devices) {
    arena::Free(device->DeviceExtension);
    arena::Delete(device);
  }
  o.devices.clear();
  o.names.clear();
  o.links.clear();
  o.drivers.clear();
}

}  // namespace detail
}  // namespace km
