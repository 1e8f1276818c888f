// The settings requests: the version, the driver key and its removal, and
// the switches and values that the packet path consults. Each checks its
// input before it reads a byte of it; a refused request changes nothing.
#include <cstring>

#include "filter/proxy_status.h"
#include "ioctl/ioctl.h"
#include "base/debug.h"
#include "base/wire.h"
#include "proto_mini/lock.h"

#define DRIVER_VERSION_MAJOR 1
#define DRIVER_VERSION_MINOR 1
#define DRIVER_VERSION_BUILD 3
#define DRIVER_VERSION_REVISION 3


namespace {

// The first u32 of the input, when the input holds all four bytes.
BOOLEAN ReadU32(PVOID InputBuffer, ULONG InputLength, PULONG Value) {
  if (InputBuffer == NULL || InputLength < sizeof(ULONG)) {
    DBGPRINT(DBG_IOCTL, "Input buffer too small: %d\n", InputLength);
    return FALSE;
  }
  std::memcpy(Value, InputBuffer, sizeof(ULONG));
  return TRUE;
}

}  // namespace

NTSTATUS IoctlGetDriverVersion(PVOID OutputBuffer, PULONG Length) {
  DBGPRINT(DBG_IOCTL, "==>IoctlGetDriverVersion\n");
  if (*Length < VYRAIM_VERSION_LENGTH) {
    DBGPRINT(DBG_IOCTL, "Output buffer too small: %d\n", *Length);
    DBGPRINT(DBG_IOCTL, "<== IoctlGetDriverVersion\n");
    return STATUS_BUFFER_TOO_SMALL;
  }
  const UCHAR version[4] = {DRIVER_VERSION_MAJOR, DRIVER_VERSION_MINOR, DRIVER_VERSION_BUILD,
                            DRIVER_VERSION_REVISION};
  std::memcpy(OutputBuffer, version, sizeof(version));
  *Length = sizeof(version);
  DBGPRINT(DBG_LOAD, "Driver version %d.%d.%d.%d Build Date/Time is %s at %s.\n", DRIVER_VERSION_MAJOR,
           DRIVER_VERSION_MINOR, DRIVER_VERSION_BUILD, DRIVER_VERSION_REVISION, __DATE__, __TIME__);
  DBGPRINT(DBG_IOCTL, "<== IoctlGetDriverVersion\n");
  return STATUS_SUCCESS;
}

namespace {

// The two switches of the same shape: a u32 in a single word that the
// packet path reads without a lock.
NTSTATUS SetSwitch(PCSTR Name, ULONG& Switch, PVOID InputBuffer, ULONG InputLength) {
  DBGPRINT(DBG_IOCTL, "==>%s\n", Name);
  ULONG value = 0;
  if (!ReadU32(InputBuffer, InputLength, &value)) {
    DBGPRINT(DBG_IOCTL, "<== %s\n", Name);
    return STATUS_BUFFER_TOO_SMALL;
  }
  StoreRelaxed(Switch, value);
  DBGPRINT(DBG_IOCTL, "%s new value %d\n", Name, value);
  DBGPRINT(DBG_IOCTL, "<== %s\n", Name);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IoctlSetIgnoreHeartBeats(PVOID InputBuffer, ULONG InputLength) {
  return SetSwitch("IoctlSetIgnoreHeartBeats", IgnoreHeartBeats, InputBuffer, InputLength);
}

NTSTATUS IoctlSetIPv6DnsDrop(PVOID InputBuffer, ULONG InputLength) {
  return SetSwitch("IoctlSetIPv6DnsDrop", IPv6DnsDrop, InputBuffer, InputLength);
}

NTSTATUS IoctlSetDriverKey(PVOID InputBuffer, ULONG InputLength) {
  DBGPRINT(DBG_IOCTL, "==>IoctlSetDriverKey\n");
  if (InputBuffer == NULL || InputLength < VYRAIM_DRIVER_KEY_LENGTH) {
    DBGPRINT(DBG_IOCTL, "Input buffer too small: %d\n", InputLength);
    DBGPRINT(DBG_IOCTL, "<== IoctlSetDriverKey\n");
    return STATUS_BUFFER_TOO_SMALL;
  }
  LOCK_ACQUIRE(&GlobalLock, "Write lock");
  // Only one agent at a time; the key in force stays.
  const BOOLEAN inUse = MacBlock.DriverInUse != 0;
  if (!inUse) {
    DBGPRINT(DBG_IOCTL, "Driver not in use!\n");
    std::memcpy(MacBlock.DriverKey, InputBuffer, VYRAIM_DRIVER_KEY_LENGTH);
    MacBlock.DriverInUse = 1;
    std::memset(MacBlock.MacCompareAddr, 0xFF, sizeof(MacBlock.MacCompareAddr));
  }
  LOCK_RELEASE(&GlobalLock, "Write lock");
  if (inUse) {
    DBGPRINT(DBG_IOCTL, "Driver already in use!\n");
    DBGPRINT(DBG_IOCTL, "<== IoctlSetDriverKey\n");
    return STATUS_SHARING_VIOLATION;
  }
  // HeartbeatLock is never held with GlobalLock. The new agent counts as
  // alive from now on.
  FilterProxyHeartbeat();
  DBGPRINT(DBG_IOCTL, "<== IoctlSetDriverKey\n");
  return STATUS_SUCCESS;
}

NTSTATUS IoctlRemoveDriverKey() {
  DBGPRINT(DBG_IOCTL, "==>IoctlRemoveDriverKey\n");
  // The key's bytes stay: control messages carry and are compared with the
  // last key until a new one is set.
  LOCK_ACQUIRE(&GlobalLock, "Write lock");
  MacBlock.DriverInUse = 0;
  MacBlock.FilterOptions = 0;
  LOCK_RELEASE(&GlobalLock, "Write lock");
  DBGPRINT(DBG_IOCTL, "<== IoctlRemoveDriverKey\n");
  return STATUS_SUCCESS;
}

NTSTATUS IoctlEnTcpOpts(PVOID InputBuffer, ULONG InputLength) {
  DBGPRINT(DBG_IOCTL, "==>IoctlEnTcpOpts\n");
  ULONG value = 0;
  if (!ReadU32(InputBuffer, InputLength, &value)) {
    DBGPRINT(DBG_IOCTL, "<== IoctlEnTcpOpts\n");
    return STATUS_BUFFER_TOO_SMALL;
  }
  const UCHAR enabled = value != 0 ? 1 : 0;
  LOCK_ACQUIRE(&GlobalLock, "Write lock");
  MacBlock.EnTcpOpts = enabled;
  LOCK_RELEASE(&GlobalLock, "Write lock");
  DBGPRINT(DBG_IOCTL, "<== IoctlEnTcpOpts set to %d\n", enabled);
  return STATUS_SUCCESS;
}

NTSTATUS IoctlSetVipSpecial(PVOID InputBuffer, ULONG InputLength) {
  DBGPRINT(DBG_IOCTL, "==>IoctlSetVipSpecial\n");
  LOCK_ACQUIRE(&GlobalLock, "Write lock");
  const BOOLEAN fits = InputBuffer != NULL && InputLength >= sizeof(VIP_SPECIAL);
  if (fits) {
    ULONG address = 0;
    USHORT port = 0;
    std::memcpy(&address, InputBuffer, sizeof(address));
    std::memcpy(&port, static_cast<PUCHAR>(InputBuffer) + sizeof(address), sizeof(port));
    DBGPRINT(DBG_IOCTL, "RealVpnGatewayIpAddr = 0x%.8X, SpecialProxyPort = %d\n", address, Swap16(port));
    MacBlock.RealVpnGatewayIpAddr = address;
    MacBlock.SpecialProxyPort = port;
  }
  LOCK_RELEASE(&GlobalLock, "Write lock");
  if (!fits) {
    DBGPRINT(DBG_IOCTL, "Input buffer too small: %d\n", InputLength);
    DBGPRINT(DBG_IOCTL, "<== IoctlSetVipSpecial\n");
    return STATUS_BUFFER_TOO_SMALL;
  }
  DBGPRINT(DBG_IOCTL, "<== IoctlSetVipSpecial\n");
  return STATUS_SUCCESS;
}

NTSTATUS IoctlSetMACCompareFlag(PVOID InputBuffer, ULONG InputLength) {
  DBGPRINT(DBG_IOCTL, "==>IoctlSetMACCompareFlag\n");
  if (InputLength != VYRAIM_MAC_ADDRESS_LENGTH) {
    DBGPRINT(DBG_IOCTL, "Input buffer wrong size. Expect %d bytes, received %d\n", VYRAIM_MAC_ADDRESS_LENGTH,
             InputLength);
  }
  // A longer input gives its first six bytes; a shorter one is not read.
  if (InputBuffer == NULL || InputLength < VYRAIM_MAC_ADDRESS_LENGTH) {
    DBGPRINT(DBG_IOCTL, "Input buffer too small: %d\n", InputLength);
    DBGPRINT(DBG_IOCTL, "<== IoctlSetMACCompareFlag\n");
    return STATUS_BUFFER_TOO_SMALL;
  }
  LOCK_ACQUIRE(&GlobalLock, "Write lock");
  std::memcpy(MacBlock.MacCompareAddr, InputBuffer, VYRAIM_MAC_ADDRESS_LENGTH);
  LOCK_RELEASE(&GlobalLock, "Write lock");
  DBGPRINT(DBG_IOCTL, "<== IoctlSetMACCompareFlag\n");
  return STATUS_SUCCESS;
}
