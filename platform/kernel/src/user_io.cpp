// The user-mode opener: what a program's open, device-control and close
// calls turn into, sent at PASSIVE_LEVEL on the calling thread.
#include <vector>

#include "internal.h"

namespace {

// "\\.\X" is how a program names "\DosDevices\X".
std::string UserName(std::string_view name) {
  constexpr std::string_view kLocal = "\\\\.\\";
  if (name.starts_with(kLocal)) return "\\DosDevices\\" + std::string(name.substr(kLocal.size()));
  return std::string(name);
}

// A request of the opener's own, waited for in place.
struct Request {
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  PIRP irp = nullptr;

  Request() { KeInitializeEvent(&done, NotificationEvent, FALSE); }
};

PIRP FileRequest(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major, Request& request) {
  PIRP irp = km::detail::AllocateIrp(device->StackSize);
  if (irp == nullptr) return nullptr;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = file;
  irp->RequestorMode = UserMode;
  irp->UserIosb = &request.iosb;
  irp->UserEvent = &request.done;
  return irp;
}

// Driver is the one the request entered (EnterDriver): it is left once the
// dispatch routine returns, before any wait for a pending completion.
NTSTATUS Send(PDEVICE_OBJECT device, PDRIVER_OBJECT driver, Request& request, const char* who) {
  km::detail::RequireIrqlAtMost(PASSIVE_LEVEL, who);
  const NTSTATUS status = IoCallDriver(device, request.irp);
  km::detail::LeaveDriver(driver);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    km::detail::BugCheckF("%s: the driver returned at IRQL %u", who, KeGetCurrentIrql());
  }
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&request.done, Executive, UserMode, FALSE, nullptr);
  } else if (KeReadStateEvent(&request.done) == 0) {
    // The request points into this frame; it must not outlive it.
    km::detail::BugCheckF("%s: the driver returned 0x%08X without completing the request", who,
                          static_cast<unsigned>(status));
  }
  return request.iosb.Status;
}

}  // namespace

namespace km {

NTSTATUS UserOpen(std::string_view name, UserHandle* handle, Caller caller) {
  detail::RequireIrqlAtMost(PASSIVE_LEVEL, "UserOpen");
  if (handle == nullptr) return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT device = nullptr;
  PFILE_OBJECT file = detail::OpenFileObject(UserName(name), &device);
  if (file == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!detail::DeviceAdmits(device, caller)) {
    ObDereferenceObject(file);
    return STATUS_ACCESS_DENIED;
  }
  PDRIVER_OBJECT driver = detail::EnterDriver(device);
  if (driver == nullptr) {
    ObDereferenceObject(file);
    return STATUS_NO_SUCH_DEVICE;
  }
  Request request;
  request.irp = FileRequest(device, file, IRP_MJ_CREATE, request);
  if (request.irp == nullptr) {
    detail::LeaveDriver(driver);
    ObDereferenceObject(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS status = Send(device, driver, request, "UserOpen");
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(file);
    return status;
  }
  handle->file = file;
  return status;
}

NTSTATUS UserClose(UserHandle* handle) {
  if (handle == nullptr || handle->file == nullptr || !detail::FileObjectAlive(handle->file)) {
    return STATUS_INVALID_HANDLE;
  }
  PFILE_OBJECT file = handle->file;
  handle->file = nullptr;
  PDEVICE_OBJECT device = file->DeviceObject;
  NTSTATUS status = STATUS_SUCCESS;
  // A deleted device, or one of a driver that is unloading, gets no more
  // requests; its handle is just let go.
  if (PDRIVER_OBJECT driver = detail::EnterDriver(device)) {
    Request request;
    request.irp = FileRequest(device, file, IRP_MJ_CLOSE, request);
    if (request.irp != nullptr) {
      status = Send(device, driver, request, "UserClose");
    } else {
      detail::LeaveDriver(driver);
    }
  }
  ObDereferenceObject(file);
  return status;
}

IoctlResult UserDeviceIoControl(const UserHandle& handle, ULONG code, const std::vector<uint8_t>& in,
                                std::vector<uint8_t>* out) {
  if (handle.file == nullptr || !detail::FileObjectAlive(handle.file)) return {STATUS_INVALID_HANDLE, 0};
  PDEVICE_OBJECT device = handle.file->DeviceObject;
  PDRIVER_OBJECT driver = detail::EnterDriver(device);
  if (driver == nullptr) return {STATUS_NO_SUCH_DEVICE, 0};
  // The driver may write where it reads (METHOD_NEITHER): give it a copy.
  std::vector<uint8_t> input = in;
  const bool hasOutput = out != nullptr && !out->empty();
  Request request;
  request.irp = detail::BuildDeviceControl(
      code, device, input.empty() ? nullptr : input.data(), static_cast<ULONG>(input.size()),
      hasOutput ? out->data() : nullptr, hasOutput ? static_cast<ULONG>(out->size()) : 0, false,
      &request.done, &request.iosb);
  if (request.irp == nullptr) {
    detail::LeaveDriver(driver);
    return {STATUS_INSUFFICIENT_RESOURCES, 0};
  }
  request.irp->RequestorMode = UserMode;
  IoGetNextIrpStackLocation(request.irp)->FileObject = handle.file;
  const NTSTATUS status = Send(device, driver, request, "UserDeviceIoControl");
  return {status, request.iosb.Information};
}

}  // namespace km
