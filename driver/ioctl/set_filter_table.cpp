// Request 0x801 with METHOD_IN_DIRECT: the agent's filter table replaces the
// stored one whole, and the per-adapter state built under the old table goes
// unless a row asks to keep it.
#include <cstring>

#include "filter/filter_table.h"
#include "filter/verdict_index.h"
#include "proto_mini/adapter_walk.h"
#include "ioctl/ioctl.h"
#include "base/debug.h"
#include "base/wire.h"
#include "proto_mini/adapter.h"
#include "proto_mini/lock.h"

namespace {

ULONG RowLength(const UCHAR* Input, ULONG64 Offset) {
  ULONG length = 0;
  std::memcpy(&length, Input + Offset, sizeof(length));
  return length;
}

// Every row, at the offsets the agent chained them, lies wholly within the
// input. Offsets are summed in 64 bits, so a chain that would wrap a 32-bit
// offset counts as running past the end.
BOOLEAN RowsFit(const UCHAR* Input, ULONG InputLength, ULONG Rows, ULONG FirstOffset) {
  ULONG64 offset = FirstOffset;
  for (ULONG i = 0; i < Rows; i++) {
    if (offset + SUBNET_FILTER_LENGTH > InputLength) return FALSE;
    offset += RowLength(Input, offset);
  }
  return TRUE;
}

// Why a table was refused; its message follows the lock's release.
enum class Refusal { None, TooSmall, TooManyRows };

// Checks the agent's table and stores it whole, or changes nothing.
_Requires_lock_held_(GlobalLock)
Refusal StoreFilterTable(const UCHAR* Input, ULONG InputLength, PBOOLEAN KeepState, PULONG Rows) {
  if (Input == NULL || InputLength < FILTER_TABLE_HEADER_LENGTH) return Refusal::TooSmall;
  FILTER_TABLE_HEADER header;
  std::memcpy(&header, Input, sizeof(header));
  *Rows = header.NumSubnetFilters;
  if (header.NumSubnetFilters > MAX_SUBNET_FILTERS) return Refusal::TooManyRows;
  // Checked before anything is stored, so a bad table leaves no half of
  // itself behind.
  if (!RowsFit(Input, InputLength, header.NumSubnetFilters, header.SubnetFilterOffset)) return Refusal::TooSmall;

  DBGPRINT(DBG_IOCTL, "Filter Port = %d, Control Port = %d, Num Entries = %d\n", Swap16(header.FilterPort),
           Swap16(header.ControlPort), header.NumSubnetFilters);
  DBGPRINT(DBG_IOCTL, "Passthru Port = %d, Tunnel Port = %d\n", Swap16(header.PassthruPort),
           Swap16(header.TunnelPort));
  // The packet path reads the ports, the agent's address and the row count
  // without the lock.
  StoreRelaxed(MacBlock.FilterPort, header.FilterPort);
  StoreRelaxed(MacBlock.ControlPort, header.ControlPort);
  StoreRelaxed(MacBlock.PassthruPort, header.PassthruPort);
  StoreRelaxed(MacBlock.TunnelPort, header.TunnelPort);
  StoreRelaxed(MacBlock.NumSubnetFilters, header.NumSubnetFilters);
  StoreRelaxed(MacBlock.AgentIpAddr, header.AgentIpAddr);
  std::memcpy(MacBlock.AgentMacAddr, header.AgentMacAddr, sizeof(MacBlock.AgentMacAddr));

  // Each row is taken out whole before its option bits are removed: the
  // agent's buffer is left as it came, so rows that overlap (a Length below
  // 64) are read at exactly the offsets checked above.
  ULONG64 offset = header.SubnetFilterOffset;
  for (ULONG i = 0; i < header.NumSubnetFilters; i++) {
    SUBNET_FILTER row;
    std::memcpy(&row, Input + offset, sizeof(row));
    offset += row.Length;
    if (row.Flags & SubnetFlagResetUnknown) {
      row.Flags &= ~static_cast<ULONG>(SubnetFlagResetUnknown);
      MacBlock.FilterOptions |= FILTER_OPTION_RESET_UNKNOWN;
    }
    if (row.Flags & SubnetFlagKeepState) {
      row.Flags &= ~static_cast<ULONG>(SubnetFlagKeepState);
      *KeepState = TRUE;
    }
    DBGPRINT(DBG_IOCTL, "Subnet Filter[%d]: Length = %d, DestIpSubnet = 0x%08X, DestIpSubnetMask = 0x%08X\n", i,
             row.Length, Swap32(row.DestIpSubnet), Swap32(row.DestIpSubnetMask));
    DBGPRINT(DBG_IOCTL, "Subnet Filter[%d]: Flags = 0x%08X, Protocol = %d, Port = 0x%04X, # excluded = %d\n", i,
             row.Flags, row.Protocol, Swap16(row.Port), row.NumExcluded);
    row.Length = SUBNET_FILTER_LENGTH;
    if (row.NumExcluded > MAX_EXCLUDED_ADDRESSES) row.NumExcluded = MAX_EXCLUDED_ADDRESSES;
    MacBlock.SubnetFilters[i] = row;
  }
  return Refusal::None;
}

}  // namespace

NTSTATUS IoctlSetFilterTable(PVOID InputBuffer, ULONG InputLength) {
  DBGPRINT(DBG_IOCTL, "==>IoctlSetFilterTable\n");
  BOOLEAN keepState = FALSE;
  ULONG rows = 0;
  LOCK_ACQUIRE(&GlobalLock, "Write lock");
  const Refusal refusal = StoreFilterTable(static_cast<const UCHAR*>(InputBuffer), InputLength, &keepState, &rows);
  // A packet meets the new rows and their index together.
  if (refusal == Refusal::None) VerdictIndexBuild();
  LOCK_RELEASE(&GlobalLock, "Write lock");

  if (refusal != Refusal::None) {
    if (refusal == Refusal::TooManyRows) {
      DBGPRINT(DBG_IOCTL, "Input buffer too large. NumSubnetFilters: %d\n", rows);
    } else {
      DBGPRINT(DBG_IOCTL, "Input buffer too small: %d\n", InputLength);
    }
    DBGPRINT(DBG_IOCTL, "<== IoctlSetFilterTable\n");
    return refusal == Refusal::TooManyRows ? STATUS_UNSUCCESSFUL : STATUS_BUFFER_TOO_SMALL;
  }
  if (keepState) {
    DBGPRINT(DBG_IOCTL, "<== IoctlSetFilterTable done\n");
    return STATUS_SUCCESS;
  }
  // Connections, fragments and probes of the old table go, one adapter at a
  // time under its own Lock; GlobalLock is not held while an adapter's Lock
  // is taken. A walk that loses its place to an unbind starts over: clearing
  // an adapter twice only drops what it built under the new table, as any
  // adapter cleared later than the switch does.
  for (ADAPTER* adapter = AdapterWalkNext(NULL); adapter != NULL; adapter = AdapterWalkNext(adapter)) {
    LOCK_ACQUIRE(&adapter->Lock, "Spinlock");
    AdapterClearEntries(adapter);
    LOCK_RELEASE(&adapter->Lock, "Spinlock");
  }
  DBGPRINT(DBG_IOCTL, "<== IoctlSetFilterTable\n");
  return STATUS_SUCCESS;
}
