// The emulated kernel as a driver sees it: the base types, the I/O manager,
// the object manager, spin locks and IRQL, events and waits, the system time,
// the registry, the system version and the debug print.
//
// Names follow the kernel services a Windows x64 driver calls so that driver
// code reads as it would there; layouts are our own (LLP64 widths: ULONG is
// 32 bits, pointers 64). Only platform/kernel knows it runs on Linux.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Base types
// ---------------------------------------------------------------------------
typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef char CCHAR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef uint8_t UCHAR;
typedef UCHAR* PUCHAR;
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t ULONG64;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef char16_t WCHAR;
typedef WCHAR* PWSTR;
typedef WCHAR* PWCH;
typedef const WCHAR* PCWSTR;
typedef ULONG ACCESS_MASK;
typedef PVOID HANDLE;
typedef HANDLE* PHANDLE;
typedef LONG NTSTATUS;
typedef LONG KPRIORITY;
typedef CCHAR KPROCESSOR_MODE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define FIELD_OFFSET(type, field) offsetof(type, field)
#define CONTAINING_RECORD(address, type, field) \
  ((type*)((PCHAR)(address) - offsetof(type, field)))

union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;
typedef LARGE_INTEGER PHYSICAL_ADDRESS;

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
typedef UNICODE_STRING* PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
};
typedef ANSI_STRING* PANSI_STRING;

static_assert(sizeof(WCHAR) == 2);
static_assert(sizeof(ULONG) == 4 && sizeof(PVOID) == 8);
static_assert(sizeof(UNICODE_STRING) == 16);

// ---------------------------------------------------------------------------
// Status values
// ---------------------------------------------------------------------------
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

constexpr NTSTATUS NtStatus(ULONG value) { return static_cast<NTSTATUS>(value); }

#define STATUS_SUCCESS NtStatus(0x00000000)
#define STATUS_TIMEOUT NtStatus(0x00000102)
#define STATUS_PENDING NtStatus(0x00000103)
#define STATUS_BUFFER_OVERFLOW NtStatus(0x80000005)
#define STATUS_UNSUCCESSFUL NtStatus(0xC0000001)
#define STATUS_NOT_IMPLEMENTED NtStatus(0xC0000002)
#define STATUS_INVALID_HANDLE NtStatus(0xC0000008)
#define STATUS_INVALID_PARAMETER NtStatus(0xC000000D)
#define STATUS_NO_SUCH_DEVICE NtStatus(0xC000000E)
#define STATUS_MORE_PROCESSING_REQUIRED NtStatus(0xC0000016)
#define STATUS_ACCESS_DENIED NtStatus(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL NtStatus(0xC0000023)
#define STATUS_OBJECT_NAME_INVALID NtStatus(0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND NtStatus(0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION NtStatus(0xC0000035)
#define STATUS_SHARING_VIOLATION NtStatus(0xC0000043)
#define STATUS_INSUFFICIENT_RESOURCES NtStatus(0xC000009A)
#define STATUS_INVALID_DEVICE_REQUEST NtStatus(0xC00000BB)
#define STATUS_CANCELLED NtStatus(0xC0000120)
#define STATUS_NOT_FOUND NtStatus(0xC0000225)

// ---------------------------------------------------------------------------
// Memory helpers
// ---------------------------------------------------------------------------
VOID RtlZeroMemory(PVOID Destination, SIZE_T Length);
VOID RtlCopyMemory(PVOID Destination, const VOID* Source, SIZE_T Length);
VOID RtlMoveMemory(PVOID Destination, const VOID* Source, SIZE_T Length);
VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill);
// Number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
#define RtlEqualMemory(a, b, n) (RtlCompareMemory((a), (b), (n)) == (n))

// Pool allocations; counted in the allocation ledger.
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);

// ---------------------------------------------------------------------------
// IRQL, the task priority register and the current thread
// ---------------------------------------------------------------------------
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

KIRQL KeGetCurrentIrql();
// Raising to a lower level or lowering to a higher one is a bug check.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();
// The x64 task priority register: the IRQL of the current processor.
ULONG64 __readcr8();
VOID __writecr8(ULONG64 Value);

struct KTHREAD;
typedef KTHREAD* PKTHREAD;
typedef KTHREAD* PETHREAD;
// A distinct, stable address for every thread.
PKTHREAD KeGetCurrentThread();

// Stops the system for a fault the driver cannot go on from.
[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR Parameter1, ULONG_PTR Parameter2,
                               ULONG_PTR Parameter3, ULONG_PTR Parameter4);
#define PsGetCurrentThread() KeGetCurrentThread()

// ---------------------------------------------------------------------------
// Spin locks (real mutual exclusion between threads) and interlocked
// operations
// ---------------------------------------------------------------------------
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL, returns the previous IRQL in OldIrql.
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// Callers already at DISPATCH_LEVEL.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

inline LONG InterlockedIncrement(LONG volatile* Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the exchange.
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                               PVOID Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return Comparand;
}
// Plain aligned 32-bit loads and stores that other processors may read
// without a lock.
inline ULONG ReadULongAcquire(ULONG const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
inline VOID WriteULongRelease(ULONG volatile* Destination, ULONG Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

// ---------------------------------------------------------------------------
// Events and waits
// ---------------------------------------------------------------------------
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0 };
#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)
#define IO_NO_INCREMENT 0

struct KEVENT {
  LONG Type;                  // EVENT_TYPE
  LONG volatile SignalState;  // 1 signalled
};
typedef KEVENT* PKEVENT;
typedef KEVENT* PRKEVENT;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
// Waits on a KEVENT. Timeout: none = forever; negative = relative, in
// 100-nanosecond units; positive = absolute system time. Returns
// STATUS_SUCCESS or STATUS_TIMEOUT. A satisfied wait resets a
// synchronization event. Waiting with a timeout other than zero above
// APC_LEVEL is a bug check.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);

// ---------------------------------------------------------------------------
// The system time, in 100-nanosecond units
// ---------------------------------------------------------------------------
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);

// ---------------------------------------------------------------------------
// The system version
// ---------------------------------------------------------------------------
struct RTL_OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
};
typedef RTL_OSVERSIONINFOW* PRTL_OSVERSIONINFOW;
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);

// STATUS_INVALID_PARAMETER unless the size field is 276.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------
VOID RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source);
// Case-insensitive when CaseInSensitive is set (ASCII letters only).
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive);

// ---------------------------------------------------------------------------
// The debug print. Formats as the kernel debugger does: ULONG-sized %d %u %x
// %X %o %c, 'h' and 'hh' narrower, 'l' 32 bits, 'll' and 'I64' 64 bits, 'I'
// and 'z' pointer-sized; %p is the address in 16 upper-case hex digits; %s,
// %S / %ws (WCHAR strings), %Z (ANSI_STRING*), %wZ (UNICODE_STRING*); flags,
// width and precision as printf, '*' included.
// ---------------------------------------------------------------------------
ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));

// Formats as DbgPrint does into Destination (cbDest bytes, always
// terminated). STATUS_BUFFER_OVERFLOW when the text was cut;
// STATUS_INVALID_PARAMETER for an empty destination.
NTSTATUS RtlStringCbPrintfA(PSTR Destination, SIZE_T cbDest, PCSTR Format, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------
struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
typedef OBJECT_ATTRIBUTES* POBJECT_ATTRIBUTES;
#define OBJ_CASE_INSENSITIVE 0x00000040
#define OBJ_KERNEL_HANDLE 0x00000200

inline VOID InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING n, ULONG a, HANDLE r,
                                       PVOID s) {
  p->Length = sizeof(OBJECT_ATTRIBUTES);
  p->RootDirectory = r;
  p->Attributes = a;
  p->ObjectName = n;
  p->SecurityDescriptor = s;
  p->SecurityQualityOfService = nullptr;
}

#define KEY_QUERY_VALUE 0x0001
#define KEY_READ 0x20019

#define REG_NONE 0
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
typedef KEY_VALUE_PARTIAL_INFORMATION* PKEY_VALUE_PARTIAL_INFORMATION;

// Full key names ("\Registry\Machine\..."), case-insensitive.
// STATUS_OBJECT_NAME_NOT_FOUND when the key does not exist.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes);
// KeyValuePartialInformation only. STATUS_OBJECT_NAME_NOT_FOUND for a missing
// value; STATUS_BUFFER_TOO_SMALL (header does not fit) or
// STATUS_BUFFER_OVERFLOW (header written, data cut) with ResultLength set to
// the full size.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwClose(HANDLE Handle);

// ---------------------------------------------------------------------------
// I/O manager
// ---------------------------------------------------------------------------
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_PNP 0x1b
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 1
#define FILE_WRITE_ACCESS 2

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

#define CTL_CODE(DeviceType, Function, Method, Access) \
  (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode) & 0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode) & 3))

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;
struct MDL;
struct FILE_OBJECT;
typedef DRIVER_OBJECT* PDRIVER_OBJECT;
typedef DEVICE_OBJECT* PDEVICE_OBJECT;
typedef IRP* PIRP;
typedef MDL* PMDL;
typedef FILE_OBJECT* PFILE_OBJECT;

typedef NTSTATUS (*PDRIVER_INITIALIZE)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef VOID (*PDRIVER_UNLOAD)(PDRIVER_OBJECT DriverObject);
typedef NTSTATUS (*PIO_COMPLETION_ROUTINE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

struct DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first
  ULONG Flags;
  PVOID DriverStart;
  UNICODE_STRING DriverName;
  PDRIVER_INITIALIZE DriverInit;
  PDRIVER_UNLOAD DriverUnload;
  // Every entry starts as the I/O manager's invalid-request routine.
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct DEVICE_OBJECT {
  CSHORT Type;
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;
  ULONG Flags;
  ULONG Characteristics;
  PVOID DeviceExtension;  // zero-filled, DeviceExtensionSize bytes
  ULONG DeviceType;
  CCHAR StackSize;
  BOOLEAN Exclusive;
  PVOID KernelPrivate;  // the kernel layer's own bookkeeping
};

struct FILE_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;
  PVOID FsContext2;
  PVOID KernelPrivate;
};

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
typedef IO_STATUS_BLOCK* PIO_STATUS_BLOCK;

#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

struct IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;  // SL_INVOKE_ON_*
  union {
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
    } Create;
    struct {
      PVOID Argument1;
      PVOID Argument2;
      PVOID Argument3;
      PVOID Argument4;
    } Others;
  } Parameters;
  PDEVICE_OBJECT DeviceObject;
  PFILE_OBJECT FileObject;
  PIO_COMPLETION_ROUTINE CompletionRoutine;
  PVOID Context;
};
typedef IO_STACK_LOCATION* PIO_STACK_LOCATION;

struct IRP {
  CSHORT Type;
  USHORT Size;
  PMDL MdlAddress;  // METHOD_IN_DIRECT / METHOD_OUT_DIRECT output buffer
  ULONG Flags;
  union {
    PIRP MasterIrp;
    PVOID SystemBuffer;
  } AssociatedIrp;
  IO_STATUS_BLOCK IoStatus;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN PendingReturned;
  BOOLEAN Cancel;
  CCHAR StackCount;
  CCHAR CurrentLocation;  // StackCount + 1 when no driver holds the request
  PIO_STATUS_BLOCK UserIosb;
  PKEVENT UserEvent;
  PVOID UserBuffer;
  PETHREAD Thread;
  PIO_STACK_LOCATION CurrentStackLocation;
  PVOID KernelPrivate;
  IO_STACK_LOCATION StackLocations[1];  // StackCount entries
};

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
  return Irp->CurrentStackLocation;
}
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
  return Irp->CurrentStackLocation - 1;
}
inline VOID IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                   PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                   BOOLEAN InvokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->CompletionRoutine = CompletionRoutine;
  next->Context = Context;
  next->Control = 0;
  if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// DeviceName may be none. STATUS_OBJECT_NAME_COLLISION for a name in use.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, ULONG DeviceType, ULONG DeviceCharacteristics,
                        BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject);
struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
};
// As IoCreateDevice, with the device's security given as an SDDL string:
// only the principals of its allow entries may open it ("SY" the system,
// "BA" administrators, "WD" everyone), e.g. "D:P(A;;GA;;;SY)(A;;GA;;;BA)".
// STATUS_INVALID_PARAMETER for a string without allow entries.
NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, ULONG DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PCUNICODE_STRING DefaultSDDLString, const GUID* DeviceClassGuid,
                              PDEVICE_OBJECT* DeviceObject);
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Opens the named device (through a symbolic link too). The file object
// holds a reference until ObDereferenceObject.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject);
VOID ObReferenceObject(PVOID Object);
VOID ObDereferenceObject(PVOID Object);

// Builds a request for DeviceObject: the next stack location holds the
// major function (internal or not) and the parameters; METHOD_BUFFERED
// copies the input into a system buffer and the output back at completion.
// Completion sets *IoStatusBlock, signals Event and frees the request.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength,
                                   PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock);
// Moves the request to its next stack location and calls that device's
// driver for the location's major function.
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Runs the completion routines from the current stack location upwards;
// one that answers STATUS_MORE_PROCESSING_REQUIRED keeps the request alive.
VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);

// ---------------------------------------------------------------------------
// Memory descriptor lists
// ---------------------------------------------------------------------------
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

struct MDL {
  PMDL Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PVOID MappedSystemVa;
  PVOID StartVa;  // page-aligned
  ULONG ByteCount;
  ULONG ByteOffset;
};

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp);
VOID IoFreeMdl(PMDL Mdl);
// Maps the locked pages into system space; none when no mapping can be made.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority);
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
  if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
    return Mdl->MappedSystemVa;
  }
  return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}
