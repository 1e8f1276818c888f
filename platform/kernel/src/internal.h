// What the parts of the emulated kernel share among themselves: checks of
// the caller's IRQL, name helpers, the I/O manager's inner calls and the
// hooks that km::Reset walks. Never seen by drivers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/control.h"

namespace km::detail {

[[noreturn]] void BugCheckF(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sets the calling thread's IRQL without the raise/lower rules (Reset only).
void SetIrql(KIRQL irql);
// Bug check naming Who when the caller runs above Level.
void RequireIrqlAtMost(KIRQL level, const char* who);
// Runs Routine at DISPATCH_LEVEL on this thread, as a timer or DPC would be.
void RunAtDispatch(PNDIS_TIMER_FUNCTION routine, PVOID context);
// Makes every timed wait look at the clock again (it jumped or changed mode).
void WakeWaiters();

// Fresh blocks are filled with this so that a missed zero-fill shows.
constexpr uint8_t kFreshFill = 0xA5;

// Names are ASCII; anything else turns into '?'.
std::string Narrow(const WCHAR* text, size_t chars);
std::string Narrow(PCUNICODE_STRING text);
std::u16string Widen(std::string_view text);
std::string Lower(std::string_view text);
// Object-namespace form of a name: lower case, "\??\" spelled "\dosdevices\".
std::string ObjectName(std::string_view name);

// --- I/O manager -----------------------------------------------------------
PIRP AllocateIrp(CCHAR stackCount);
// IoBuildDeviceIoControlRequest without the public checks.
PIRP BuildDeviceControl(ULONG code, PDEVICE_OBJECT device, PVOID input, ULONG inputLength, PVOID output,
                        ULONG outputLength, bool internal, PKEVENT event, PIO_STATUS_BLOCK iosb);
// A file object (one reference) for the device Name leads to, or none.
PFILE_OBJECT OpenFileObject(std::string_view objectName, PDEVICE_OBJECT* device);
// Whether the device's security lets Caller open it.
bool DeviceAdmits(PDEVICE_OBJECT device, km::Caller caller);
bool FileObjectAlive(PFILE_OBJECT file);
// Lets a request of the opener into the driver of Device: its driver, or
// none when the device is deleted or its driver unloading or unloaded. Each
// entry is left once the dispatch routine has returned; a driver's unload
// begins only once every entry is left, and none is let in after.
PDRIVER_OBJECT EnterDriver(PDEVICE_OBJECT device);
void LeaveDriver(PDRIVER_OBJECT driver);
// Frees the MDLs chained on a finished request plus the I/O manager's own.
void ReleaseIrpMdls(PIRP irp, PMDL own);

// The gate of SetFailureGate: false when the operation is to fail.
bool PassesFailureGate(Failable what);

// --- Reset hooks -------------------------------------------------------------
void ResetClock();
void ResetRegistry();
void ResetIrps();
void ResetMdls();
void ResetObjects();
void ResetDebug();
void ResetLedger();
void ResetVersion();
void ResetFailureGate();

}  // namespace km::detail
