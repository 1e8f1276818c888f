// The filter table indexed for the verdict: which rows can decide for a
// destination, so that a packet looks at a handful of rows and not at all
// of them. Built whole when a table is stored, under GlobalLock, in one
// pool block; the packet path only reads it. Without it (no rows, no
// memory) the rows are walked.
//
// The rows' addresses (host order) cut the address space into elementary
// intervals, the leaves of a segment tree. Two kinds of rows are spread
// over its nodes: the destinations (rows whose subnet, range, host or
// wildcard exclusions may hold an address) and the excluded ranges. The
// rows of a kind that may decide at an address are those of the nodes on
// its leaf's path to the root, each node's in table order; every row is on
// at most two nodes a level for each of its regions. The rules that hold
// whatever the destination (forced rules, wildcard rows' ports) are keyed
// by protocol and port.
#pragma once

#include <cstddef>

#include "filter/filter_table.h"
#include "kernel/ntos.h"
#include "proto_mini/lock.h"

#define VERDICT_NO_ROW 0xFFFFFFFFu
#define VERDICT_NO_KEY 0xFFFFFFFFu  // a free slot of the port rules

// One kind of rows spread over the tree's nodes: node n holds
// Rows[Nodes[n]] up to Rows[Nodes[n + 1]], ascending.
struct VERDICT_ROWS {
  ULONG* Nodes;  // 2 * Leaves + 1
  USHORT* Rows;
};

// The first row whose rule holds for a protocol and destination port
// whatever the destination.
struct VERDICT_PORT_RULE {
  ULONG Key;  // Protocol << 16 | Port as stored; VERDICT_NO_KEY when free
  ULONG Row;
};

struct VERDICT_INDEX {
  ULONG Bytes;    // of the whole block, this header included
  ULONG NumRows;  // of the table it was built from
  ULONG Count;    // elementary intervals, at least one
  ULONG Leaves;   // a power of two, at least Count
  ULONG* Starts;  // Count first addresses, ascending; Starts[0] is 0
  ULONG* Up;      // 2 * Leaves: a node's nearest ancestor that holds rows, 0 above the root
  VERDICT_ROWS Destinations;
  VERDICT_ROWS ExcludedRanges;
  ULONG PortRuleMask;            // slots - 1, the slots a power of two
  VERDICT_PORT_RULE* PortRules;  // none when no row has such a rule
};

static_assert(sizeof(VERDICT_ROWS) == 16);
static_assert(sizeof(VERDICT_PORT_RULE) == 8);
static_assert(sizeof(VERDICT_INDEX) == 80);
static_assert(offsetof(VERDICT_INDEX, Starts) == 16);
static_assert(offsetof(VERDICT_INDEX, Up) == 24);
static_assert(offsetof(VERDICT_INDEX, Destinations) == 32);
static_assert(offsetof(VERDICT_INDEX, ExcludedRanges) == 48);
static_assert(offsetof(VERDICT_INDEX, PortRules) == 72);

// The index of the stored table, or none; read and replaced under GlobalLock.
extern VERDICT_INDEX* VerdictIndex;

// Replaces the index by one of the rows now stored; on no memory the old
// one is gone all the same and the rows are walked.
_Requires_lock_held_(GlobalLock) _IRQL_requires_max_(DISPATCH_LEVEL)
VOID VerdictIndexBuild();
// Gives the index back (at unload).
_Requires_lock_held_(GlobalLock)
VOID VerdictIndexFree();

// The elementary interval that holds HostAddr, of Count starting at Starts.
inline ULONG VerdictInterval(const ULONG* Starts, ULONG Count, ULONG HostAddr) {
  const ULONG* base = Starts;
  while (Count > 1) {
    const ULONG half = Count / 2;
    base = base[half] <= HostAddr ? base + half : base;
    Count -= half;
  }
  return static_cast<ULONG>(base - Starts);
}

// The leaf of HostAddr's interval: its path to the root, through Up, has
// every node with rows that may decide at HostAddr.
inline ULONG VerdictLeaf(const VERDICT_INDEX* Index, ULONG HostAddr) {
  return Index->Leaves + VerdictInterval(Index->Starts, Index->Count, HostAddr);
}

inline ULONG VerdictPortKey(UCHAR Protocol, USHORT Port) { return static_cast<ULONG>(Protocol) << 16 | Port; }
// Where a key's probe starts; the slots follow it in turn.
inline ULONG VerdictPortSlot(ULONG Key) { return (Key * 0x9E3779B1u) >> 16; }

// The first row (VERDICT_NO_ROW for none) whose protocol-and-port rule
// holds for this protocol and destination port (network order).
inline ULONG VerdictPortRule(const VERDICT_INDEX* Index, UCHAR Protocol, USHORT Port) {
  if (Index->PortRules == NULL) return VERDICT_NO_ROW;
  const ULONG key = VerdictPortKey(Protocol, Port);
  for (ULONG slot = VerdictPortSlot(key);; slot++) {
    const VERDICT_PORT_RULE* rule = &Index->PortRules[slot & Index->PortRuleMask];
    if (rule->Key == key) return rule->Row;
    if (rule->Key == VERDICT_NO_KEY) return VERDICT_NO_ROW;
  }
}
