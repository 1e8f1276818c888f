// I/O requests: building device-control requests with the buffers their
// transfer method calls for, passing them down the device stack, and
// completing them back up through the completion routines.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "arena/arena.h"
#include "internal.h"

namespace {

// Stamped into each request's Type by AllocateIrp.
constexpr CSHORT kTypeIrp = 6;

// What the I/O manager must undo when the request completes.
struct IrpPrivate {
  // Owned by the request: FreeIrp frees this pointer and not AssociatedIrp.SystemBuffer, which a
  // driver can overwrite.
  void* systemBuffer = nullptr;
  bool copyBack = false;  // METHOD_BUFFERED output goes back to UserBuffer
  PVOID output = nullptr;
  ULONG outputLength = 0;
  // Kept apart from Irp->MdlAddress, so the MDL made here is still found when a driver puts
  // another one there.
  PMDL mdl = nullptr;
};

// Requests between AllocateIrp and FreeIrp. Membership is what tells a usable request from a stale
// pointer, so each allocation and free must go through this set.
struct Irps {
  std::mutex mutex;
  std::set<PIRP> alive;
};

// Allocated once and not deleted, so it stays usable while other static objects are being
// destroyed.
Irps& I() {
  static Irps* irps = new Irps;
  return *irps;
}

// Compares the pointer without reading through it, so it can be asked about a request that is
// already freed.
bool Alive(PIRP irp) {
  std::lock_guard lock(I().mutex);
  return I().alive.count(irp) != 0;
}

IrpPrivate* Private(PIRP irp) { return static_cast<IrpPrivate*>(irp->KernelPrivate); }

void FreeIrp(PIRP irp) {
  {
    // The entry goes before the memory does. In the other order, a new request could get the same
    // address and lose its entry to this erase.
    std::lock_guard lock(I().mutex);
    I().alive.erase(irp);
  }
  IrpPrivate* p = Private(irp);
  arena::Free(p->systemBuffer);
  delete p;
  arena::Free(irp);
}

// Takes a copy of Length bytes from Source, with room for Room bytes; the
// rest is filled so that output the driver never wrote shows.
void* SystemBuffer(const void* source, ULONG length, ULONG room) {
  void* buffer = arena::Allocate(room);
  if (buffer == nullptr) return nullptr;
  // Fill first, then copy. With length 4 and room 16, bytes 0 to 3 hold the input and 4 to 15 stay
  // 0xA5; a null source leaves all 16 filled.
  std::memset(buffer, km::detail::kFreshFill, room);
  if (source != nullptr && length != 0) std::memcpy(buffer, source, length);
  return buffer;
}

bool InvokeRoutine(const IO_STACK_LOCATION& location, const IRP& irp) {
  if (location.CompletionRoutine == nullptr) return false;
  // Cancellation is looked at first: a cancelled request with this flag runs the routine whatever
  // its status. Without the flag, the status decides below.
  if (irp.Cancel && (location.Control & SL_INVOKE_ON_CANCEL)) return true;
  return (location.Control & (NT_SUCCESS(irp.IoStatus.Status) ? SL_INVOKE_ON_SUCCESS : SL_INVOKE_ON_ERROR)) !=
         0;
}

}  // namespace

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
  // BuildDeviceControl reads the stack size through this pointer without checking it.
  if (DeviceObject == nullptr) return nullptr;
  return km::detail::BuildDeviceControl(IoControlCode, DeviceObject, InputBuffer, InputBufferLength,
                                        OutputBuffer, OutputBufferLength, InternalDeviceIoControl != FALSE,
                                        Event, IoStatusBlock);
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
  // Must come before any field is read, since a completed request's memory has been given back.
  if (!Alive(Irp)) km::BugCheck("IoCallDriver with a request that does not exist (completed already?)");
  if (DeviceObject == nullptr) km::BugCheck("IoCallDriver without a device object");
  // A request for two drivers starts at location 3. The first call moves it to 2, the second to 1,
  // and a third stops here.
  if (Irp->CurrentLocation <= 1) km::BugCheck("IoCallDriver: no stack location left for the next driver");
  // The index and the pointer describe the same location and must move together, here and in
  // IoCompleteRequest.
  --Irp->CurrentLocation;
  --Irp->CurrentStackLocation;
  PIO_STACK_LOCATION location = Irp->CurrentStackLocation;
  location->DeviceObject = DeviceObject;
  PDRIVER_DISPATCH dispatch = nullptr;
  // Keeps the table index in range; a larger function code leaves dispatch null and ends in the
  // bug check below.
  if (location->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION) {
    dispatch = DeviceObject->DriverObject->MajorFunction[location->MajorFunction];
  }
  if (dispatch == nullptr) {
    km::detail::BugCheckF("IoCallDriver: no dispatch routine for major function 0x%02x",
                          location->MajorFunction);
  }
  // The driver may complete the request inside this call, which frees it, so Irp must not be
  // touched afterwards.
  return dispatch(DeviceObject, Irp);
}

VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
  UNREFERENCED_PARAMETER(PriorityBoost);
  km::detail::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
  if (!Alive(Irp)) km::BugCheck("IoCompleteRequest of a request that does not exist (completed twice?)");
  if (Irp->IoStatus.Status == STATUS_PENDING) km::BugCheck("IoCompleteRequest with STATUS_PENDING");
  // Each location's routine belongs to the driver above it, so the pointer
  // moves up before the routine runs and the routine sees that driver's device.
  while (Irp->CurrentLocation <= Irp->StackCount) {
    // Taken before the move, because the routine and its context are stored in the location being
    // left. With two locations and the request at 1, location 1's routine gets location 2's
    // device; location 2's routine then gets null, as no driver sits above it.
    PIO_STACK_LOCATION location = Irp->CurrentStackLocation;
    ++Irp->CurrentLocation;
    ++Irp->CurrentStackLocation;
    // Decided afresh at each location, so a routine that changes IoStatus.Status affects which
    // routines above it run.
    if (!InvokeRoutine(*location, *Irp)) continue;
    PDEVICE_OBJECT above =
        Irp->CurrentLocation <= Irp->StackCount ? Irp->CurrentStackLocation->DeviceObject : nullptr;
    if (location->CompletionRoutine(above, Irp, location->Context) == STATUS_MORE_PROCESSING_REQUIRED) {
      // The location has already moved up, so a later IoCompleteRequest goes on with the next
      // routine instead of repeating this one.
      return;  // the routine owns the request now
    }
  }
  IrpPrivate* p = Private(Irp);
  // A failed request leaves the caller's output buffer as it was.
  if (p->copyBack && NT_SUCCESS(Irp->IoStatus.Status) && p->output != nullptr && p->systemBuffer != nullptr) {
    // Information is set by the driver and is capped at the caller's length: 64 reported for a
    // 16-byte buffer copies 16. The system buffer is at least that long too, so the read also
    // stays inside.
    const size_t bytes = std::min<size_t>(Irp->IoStatus.Information, p->outputLength);
    if (bytes != 0) std::memcpy(p->output, p->systemBuffer, bytes);
  }
  // Written before the event is set, so a woken waiter reads the final status.
  if (Irp->UserIosb != nullptr) *Irp->UserIosb = Irp->IoStatus;
  km::detail::ReleaseIrpMdls(Irp, p->mdl);
  // Read out now because FreeIrp takes the request's memory away.
  PKEVENT event = Irp->UserEvent;
  // Freed before the event: whoever wakes on it finds the request gone.
  FreeIrp(Irp);
  if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

namespace km {

// Includes requests that a completion routine has kept with STATUS_MORE_PROCESSING_REQUIRED.
size_t IrpsAlive() {
  std::lock_guard lock(I().mutex);
  return I().alive.size();
}

namespace detail {

PIRP AllocateIrp(CCHAR stackCount) {
  if (stackCount < 1) BugCheckF("request for a device with stack size %d", stackCount);
  const size_t bytes =
      offsetof(IRP, StackLocations) + sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stackCount);
  // The size computed from the location count can be smaller than the declared struct, so the
  // block covers at least a whole IRP. Size still records the computed value.
  const size_t room = std::max(bytes, sizeof(IRP));
  auto* irp = static_cast<PIRP>(arena::Allocate(room));
  if (irp == nullptr) return nullptr;
  std::memset(static_cast<void*>(irp), 0, room);
  irp->Type = kTypeIrp;
  irp->Size = static_cast<USHORT>(bytes);
  irp->StackCount = stackCount;
  // Starts one past the top location: for a stack of 2 the index is 3 and the pointer is
  // StackLocations + 2. That is no usable location until IoCallDriver steps down.
  irp->CurrentLocation = static_cast<CCHAR>(stackCount + 1);
  irp->CurrentStackLocation = irp->StackLocations + stackCount;
  irp->Thread = KeGetCurrentThread();
  irp->KernelPrivate = new IrpPrivate;
  std::lock_guard lock(I().mutex);
  // Registered last, when all fields are set, so that ResetIrps finds the private record of each
  // request it takes.
  I().alive.insert(irp);
  return irp;
}

PIRP BuildDeviceControl(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                        ULONG outputLength, bool internal, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  PIRP irp = AllocateIrp(device->StackSize);
  if (irp == nullptr) return nullptr;
  IrpPrivate* p = Private(irp);
  // The location that the first IoCallDriver will step onto, so the target driver finds these
  // parameters as its own.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.Type3InputBuffer = input;
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  irp->RequestorMode = KernelMode;
  bool built = true;
  switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
      // One buffer serves both directions and must hold the larger: 8 bytes in and 32 out give 32.
      // With both lengths zero there is no system buffer.
      const ULONG room = std::max(inputLength, outputLength);
      if (room != 0) {
        p->systemBuffer = SystemBuffer(input, inputLength, room);
        built = p->systemBuffer != nullptr;
      }
      p->copyBack = true;
      p->output = output;
      p->outputLength = outputLength;
      irp->UserBuffer = output;
      break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
      // Only the input is copied for the direct methods; the output is reached through an MDL over
      // the caller's own buffer.
      if (inputLength != 0) {
        p->systemBuffer = SystemBuffer(input, inputLength, inputLength);
        built = p->systemBuffer != nullptr;
      }
      if (built && outputLength != 0 && output != nullptr) {
        // Being neither secondary nor without a request, this MDL also becomes irp->MdlAddress.
        p->mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
        p->mdl->MdlFlags |= MDL_PAGES_LOCKED;
      }
      break;
    case METHOD_NEITHER:
      irp->UserBuffer = output;
      break;
  }
  irp->AssociatedIrp.SystemBuffer = p->systemBuffer;
  // Undone without completing: the event and status block stay untouched, and null is the caller's
  // only sign.
  if (!built) {
    ReleaseIrpMdls(irp, p->mdl);
    FreeIrp(irp);
    return nullptr;
  }
  return irp;
}

// Drops requests without running completion routines, writing status blocks or setting events.
// Their MDLs are left to ResetMdls.
void ResetIrps() {
  std::set<PIRP> alive;
  {
    std::lock_guard lock(I().mutex);
    // Emptying the set under the lock lets the frees run without it.
    alive.swap(I().alive);
  }
  for (PIRP irp : alive) {
    IrpPrivate* p = Private(irp);
    arena::Free(p->systemBuffer);
    delete p;
    arena::Free(irp);
  }
}

}  // namespace detail
}  // namespace km
