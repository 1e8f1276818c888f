// The driving side of the emulated kernel: what tests, tools and the host
// simulator use to set the machine up, load and unload drivers, act as a
// user-mode opener, step the clock, fill the registry, read the debug output
// and audit memory. Drivers never include this header.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/ndis.h"
#include "kernel/ntos.h"

namespace km {

// Puts the whole machine back to its first state: no drivers, devices,
// links, registry keys or timers; the clock virtual at 0; version 10.0; the
// debug record and the ledger empty; every fault switch off. Call only when
// no other thread uses the kernel.
void Reset();

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------
// Virtual (the default): time moves only by Set/Advance and by timed waits
// that nobody satisfies, which let the time pass instead of sleeping. Due
// timers run on the thread that moves the time, at DISPATCH_LEVEL, in time
// order. Real: the system time follows the host clock from the moment of the
// switch, and timers run on a clock thread of their own.
void ClockUseRealTime(bool real);
bool ClockIsReal();
// System time in 100-nanosecond units.
int64_t ClockNow();
// Moves the virtual clock to Time (never back), running the timers due.
void ClockSet(int64_t time);
void ClockAdvance(int64_t delta);
// Changes the system time to Time (never back) as a user setting the date
// would: relative timers keep what they had left to wait and none runs.
void ClockChangeSystemTime(int64_t time);
// Number of armed timers.
size_t TimersArmed();
// Called with a timer's context on the thread that runs it, after the timer
// has left the queue and before its routine runs: a test holds a routine in
// flight with it while it acts. An empty function removes the gate.
void ClockSetTimerGate(std::function<void(PVOID context)> gate);

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerMillisecond = 10'000;

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------
// Key paths are full ("\Registry\Machine\System\..."), case-insensitive.
void RegistryCreateKey(std::string_view path);
void RegistryDeleteKey(std::string_view path);
// Creates the key when needed.
void RegistrySetValue(std::string_view path, std::string_view name, ULONG type,
                      const std::vector<uint8_t>& data);
void RegistrySetDword(std::string_view path, std::string_view name, uint32_t value);
void RegistryDeleteValue(std::string_view path, std::string_view name);
// Handles from ZwOpenKey not yet closed.
size_t RegistryOpenHandles();

// ---------------------------------------------------------------------------
// System version reported by RtlGetVersion
// ---------------------------------------------------------------------------
void SetVersion(ULONG major, ULONG minor, ULONG build = 0);

// ---------------------------------------------------------------------------
// Debug output: every DbgPrint call is one record, its text exactly as
// formatted.
// ---------------------------------------------------------------------------
std::vector<std::string> DebugRecords();
size_t DebugRecordCount();
void DebugClear();
// Called for each record as it is printed, on the printing thread; an empty
// function stops the echo.
void DebugSetEcho(std::function<void(const std::string&)> echo);
// The formatter behind DbgPrint.
std::string FormatDebug(const char* format, va_list args);
std::string FormatDebugF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Allocation ledger
// ---------------------------------------------------------------------------
enum class Ledger { Ndis, Pool, Host };
// Blocks taken and not given back, of one kind or of all.
size_t LedgerBlocks(Ledger kind);
size_t LedgerBlocks();
size_t LedgerBytes();
// Frees that did not match an allocation (unknown address, wrong length or
// kind); each is also printed to standard error.
std::vector<std::string> LedgerFaults();
// For the host simulator's memory, which the ledger must also see.
void LedgerTrack(const void* block, size_t bytes, Ledger kind);
void LedgerUntrack(const void* block, size_t bytes, Ledger kind);
// After letting After allocations of Kind through, the next Count fail
// (Count 0 = none fail).
void FailAllocations(Ledger kind, unsigned count, unsigned after = 0);

// ---------------------------------------------------------------------------
// I/O manager
// ---------------------------------------------------------------------------
// Creates a driver object named Name ("\Driver\X") and calls Entry at
// PASSIVE_LEVEL with RegistryPath. On failure the driver object is deleted
// and *Driver stays none.
NTSTATUS LoadDriver(std::string_view name, PDRIVER_INITIALIZE entry, std::string_view registryPath,
                    PDRIVER_OBJECT* driver);
// Calls the driver's unload routine at PASSIVE_LEVEL (if any) and deletes
// the driver object. The routine runs once no request of the user-mode
// opener is inside the driver's dispatch routines; from the start of the
// unload on, none enters (opens and requests get STATUS_NO_SUCH_DEVICE).
void UnloadDriver(PDRIVER_OBJECT driver);

bool DeviceExists(std::string_view name);
bool SymbolicLinkExists(std::string_view name);
size_t DeviceCount();
size_t SymbolicLinkCount();
// File objects with references left (kernel opens and user handles).
size_t FileObjectsAlive();
// Requests built and not yet completed.
size_t IrpsAlive();

// Mapping output buffers fails for the next Count requests.
void FailMdlMappings(unsigned count);

// The operations a driver must expect to fail, for SetFailureGate.
enum class Failable { PoolAllocation, NdisAllocation, MdlMapping };
// Asked at each of them that the switches above let through, on the calling
// thread: false makes it fail as they do. An empty function removes it;
// Reset too.
void SetFailureGate(std::function<bool(Failable what)> gate);

// A user-mode opener. Names are "\DosDevices\X", "\??\X", "\\.\X" or a
// device name. Requests are sent at PASSIVE_LEVEL on the calling thread.
struct UserHandle {
  PFILE_OBJECT file = nullptr;
};
// Who opens: a device created with a security string admits only the
// principals it names (STATUS_ACCESS_DENIED for the others).
enum class Caller { System, Administrator, User };
NTSTATUS UserOpen(std::string_view name, UserHandle* handle, Caller caller = Caller::Administrator);
NTSTATUS UserClose(UserHandle* handle);
struct IoctlResult {
  NTSTATUS status = 0;
  ULONG_PTR information = 0;
};
// Sends a device-control request as DeviceIoControl does, with the buffers
// prepared for the code's transfer method; an empty output (size 0) means no
// output buffer. The output vector is written in place.
IoctlResult UserDeviceIoControl(const UserHandle& handle, ULONG code, const std::vector<uint8_t>& in,
                                std::vector<uint8_t>* out);

// ---------------------------------------------------------------------------
// Bug checks: a fatal fault of a driver (wrong IRQL, a lock released twice).
// ---------------------------------------------------------------------------
[[noreturn]] void BugCheck(const char* what);

}  // namespace km
