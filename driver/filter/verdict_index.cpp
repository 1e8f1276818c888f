// Building the verdict index from the stored rows. The sizes are counted
// first, so that the index is one block of exactly its size; the sorting
// of the interval bounds takes a second block for the time of the build.
#include "filter/verdict_index.h"

#include "base/debug.h"
#include "base/tagged_alloc.h"
#include "base/wire.h"

VERDICT_INDEX* VerdictIndex;

namespace {

// A row's regions: its subnet or range, its host, and the excluded
// addresses of a wildcard row.
constexpr ULONG kMaxRegions = 2 + MAX_EXCLUDED_ADDRESSES;

struct REGION {
  ULONG First;  // host order, both ends included
  ULONG Last;
};

enum class RowKind { Destinations, ExcludedRanges };
const RowKind kKinds[2] = {RowKind::Destinations, RowKind::ExcludedRanges};

// What the build carries from counting to filling.
struct BUILD {
  ULONG Regions[2];  // per kind, over all rows
  ULONG Entries[2];  // per kind, row entries over all nodes
  ULONG PortRows;    // rows with a port rule
  ULONG* Bounds;     // the scratch block: up to 2 * regions + 1 interval starts
};

ULONG PowerOfTwoAtLeast(ULONG Value) {
  ULONG power = 1;
  while (power < Value) power <<= 1;
  return power;
}

// Sorted by their first address, overlapping and touching regions merged:
// the regions of one row are then disjoint, and so are their tree nodes,
// so that a node never lists a row twice.
ULONG MergeRegions(REGION* Regions, ULONG Count) {
  for (ULONG i = 1; i < Count; i++) {
    const REGION region = Regions[i];
    ULONG j = i;
    for (; j > 0 && Regions[j - 1].First > region.First; j--) Regions[j] = Regions[j - 1];
    Regions[j] = region;
  }
  ULONG merged = 0;
  for (ULONG i = 0; i < Count; i++) {
    REGION* last = merged > 0 ? &Regions[merged - 1] : NULL;
    if (last != NULL && (Regions[i].First <= last->Last || Regions[i].First - 1 == last->Last)) {
      if (Regions[i].Last > last->Last) last->Last = Regions[i].Last;
    } else {
      Regions[merged++] = Regions[i];
    }
  }
  return merged;
}

// Every address at which Row may decide for a packet or count it as
// matched, a superset where the exact set is no interval (a mask with
// holes): the classifier runs the row itself on whatever it finds.
ULONG RowRegions(RowKind Kind, const SUBNET_FILTER* Row, REGION* Out) {
  const ULONG flags = Row->Flags;
  ULONG n = 0;
  if (Kind == RowKind::ExcludedRanges) {
    if ((flags & SubnetFlagExcludedRange) && Row->DestIpSubnet <= Row->DestIpSubnetMask) {
      Out[n++] = REGION{Row->DestIpSubnet, Row->DestIpSubnetMask};
    }
    return n;
  }
  if (flags & SubnetFlagRange) {
    if (Row->DestIpSubnet <= Row->DestIpSubnetMask) Out[n++] = REGION{Row->DestIpSubnet, Row->DestIpSubnetMask};
  } else if (!(flags & SubnetFlagExcludedRange)) {
    if (Row->DestIpSubnetMask == 0) {
      if (Row->DestIpSubnet == 0) Out[n++] = REGION{0, 0xFFFFFFFFu};
    } else {
      const ULONG mask = Swap32(Row->DestIpSubnetMask);
      const ULONG first = Swap32(Row->DestIpSubnet) & mask;
      Out[n++] = REGION{first, first | ~mask};
    }
  }
  if (flags & SubnetFlagHostPort) {
    const ULONG host = Swap32(Row->DestIpSubnet);
    Out[n++] = REGION{host, host};
  }
  if (Row->DestIpSubnet == SUBNET_WILDCARD && (flags & SUBNET_LOW_FLAGS) == 0 &&
      (flags & (SubnetFlagExcludePassthru | SubnetFlagExcludeReject))) {
    const ULONG count = Row->NumExcluded < MAX_EXCLUDED_ADDRESSES ? Row->NumExcluded : MAX_EXCLUDED_ADDRESSES;
    for (ULONG i = 0; i < count; i++) {
      const ULONG excluded = Swap32(Row->ExcludedIpAddr[i]);
      Out[n++] = REGION{excluded, excluded};
    }
  }
  return MergeRegions(Out, n);
}

// Rows whose rule holds for a protocol and port whatever the destination.
BOOLEAN HasPortRule(const SUBNET_FILTER* Row) {
  return (Row->Flags & (SubnetFlagForceTunnel | SubnetFlagForcePassthru)) ||
         (Row->DestIpSubnet == SUBNET_WILDCARD && (Row->Flags & (SubnetFlagPort | SubnetFlagPortReject)));
}

VOID SiftDown(ULONG* Values, ULONG Root, ULONG Count) {
  for (;;) {
    ULONG child = 2 * Root + 1;
    if (child >= Count) return;
    if (child + 1 < Count && Values[child + 1] > Values[child]) child++;
    if (Values[Root] >= Values[child]) return;
    const ULONG swap = Values[Root];
    Values[Root] = Values[child];
    Values[child] = swap;
    Root = child;
  }
}

// Heapsort: in place, and no deeper than a loop.
VOID SortAscending(ULONG* Values, ULONG Count) {
  for (ULONG i = Count / 2; i-- > 0;) SiftDown(Values, i, Count);
  for (ULONG end = Count; end-- > 1;) {
    const ULONG swap = Values[0];
    Values[0] = Values[end];
    Values[end] = swap;
    SiftDown(Values, 0, end);
  }
}

// The interval starts: 0, and every region's first address and the
// address after its last, sorted, each once.
ULONG CollectBounds(ULONG Rows, ULONG* Bounds) {
  ULONG n = 0;
  Bounds[n++] = 0;
  REGION regions[kMaxRegions];
  for (RowKind kind : kKinds) {
    for (ULONG i = 0; i < Rows; i++) {
      const ULONG count = RowRegions(kind, &MacBlock.SubnetFilters[i], regions);
      for (ULONG r = 0; r < count; r++) {
        Bounds[n++] = regions[r].First;
        if (regions[r].Last != 0xFFFFFFFFu) Bounds[n++] = regions[r].Last + 1;
      }
    }
  }
  SortAscending(Bounds, n);
  ULONG unique = 0;
  for (ULONG i = 0; i < n; i++) {
    if (unique == 0 || Bounds[unique - 1] != Bounds[i]) Bounds[unique++] = Bounds[i];
  }
  return unique;
}

enum class Spread { CountEntries, CountPerNode, Fill };

// Puts row Row on the canonical nodes of each of its regions: counts them,
// counts them per node, or writes the row in (Nodes then holding each
// node's end, moved down as rows go in from the last).
VOID SpreadRow(RowKind Kind, ULONG Row, Spread Step, const VERDICT_INDEX* Index, VERDICT_ROWS* Rows,
               PULONG Entries) {
  REGION regions[kMaxRegions];
  const ULONG count = RowRegions(Kind, &MacBlock.SubnetFilters[Row], regions);
  for (ULONG r = 0; r < count; r++) {
    ULONG low = VerdictLeaf(Index, regions[r].First);
    ULONG high = VerdictLeaf(Index, regions[r].Last) + 1;
    for (; low < high; low >>= 1, high >>= 1) {
      ULONG nodes[2];
      ULONG taken = 0;
      if (low & 1) nodes[taken++] = low++;
      if (high & 1) nodes[taken++] = --high;
      for (ULONG t = 0; t < taken; t++) {
        if (Step == Spread::CountEntries) {
          (*Entries)++;
        } else if (Step == Spread::CountPerNode) {
          Rows->Nodes[nodes[t]]++;
        } else {
          Rows->Rows[--Rows->Nodes[nodes[t]]] = static_cast<USHORT>(Row);
        }
      }
    }
  }
}

VOID FillRows(RowKind Kind, ULONG Rows, const VERDICT_INDEX* Index, VERDICT_ROWS* Out) {
  const ULONG nodes = 2 * Index->Leaves + 1;
  for (ULONG n = 0; n < nodes; n++) Out->Nodes[n] = 0;
  for (ULONG i = 0; i < Rows; i++) SpreadRow(Kind, i, Spread::CountPerNode, Index, Out, NULL);
  for (ULONG n = 1; n < nodes; n++) Out->Nodes[n] += Out->Nodes[n - 1];
  for (ULONG i = Rows; i-- > 0;) SpreadRow(Kind, i, Spread::Fill, Index, Out, NULL);
}

BOOLEAN NodeHoldsRows(const VERDICT_INDEX* Index, ULONG Node) {
  return Index->Destinations.Nodes[Node] != Index->Destinations.Nodes[Node + 1] ||
         Index->ExcludedRanges.Nodes[Node] != Index->ExcludedRanges.Nodes[Node + 1];
}

// Up skips the nodes without rows, so that a path visits only its leaf and
// the nodes that hold something.
VOID FillUp(VERDICT_INDEX* Index) {
  Index->Up[0] = 0;
  Index->Up[1] = 0;
  for (ULONG n = 2; n < 2 * Index->Leaves; n++) {
    const ULONG parent = n >> 1;
    Index->Up[n] = NodeHoldsRows(Index, parent) ? parent : Index->Up[parent];
  }
}

VOID FillPortRules(ULONG Rows, VERDICT_INDEX* Index) {
  const ULONG slots = Index->PortRuleMask + 1;
  for (ULONG s = 0; s < slots; s++) Index->PortRules[s] = VERDICT_PORT_RULE{VERDICT_NO_KEY, VERDICT_NO_ROW};
  for (ULONG i = 0; i < Rows; i++) {
    const SUBNET_FILTER* row = &MacBlock.SubnetFilters[i];
    if (!HasPortRule(row)) continue;
    const ULONG key = VerdictPortKey(row->Protocol, row->Port);
    for (ULONG slot = VerdictPortSlot(key);; slot++) {
      VERDICT_PORT_RULE* rule = &Index->PortRules[slot & Index->PortRuleMask];
      if (rule->Key == key) break;  // an earlier row holds the key
      if (rule->Key == VERDICT_NO_KEY) {
        *rule = VERDICT_PORT_RULE{key, i};
        break;
      }
    }
  }
}

PVOID PoolAllocate(ULONG64 Bytes) {
  if (Bytes > 0xFFFFFFFFu) return NULL;
  return ExAllocatePoolWithTag(NonPagedPoolNx, static_cast<SIZE_T>(Bytes), PLUGIN_POOL_TAG);
}

// The interval starts, sorted, in a block of their own, and what the index
// needs room for. Shape gets the tree's size and the starts.
_Requires_lock_held_(GlobalLock)
ULONG* CountIndex(ULONG Rows, BUILD* Build, VERDICT_INDEX* Shape) {
  *Build = BUILD{};
  ULONG64 bounds = 1;
  for (ULONG k = 0; k < 2; k++) {
    REGION regions[kMaxRegions];
    for (ULONG i = 0; i < Rows; i++) Build->Regions[k] += RowRegions(kKinds[k], &MacBlock.SubnetFilters[i], regions);
    bounds += 2 * static_cast<ULONG64>(Build->Regions[k]);
  }
  Build->Bounds = static_cast<ULONG*>(PoolAllocate(bounds * sizeof(ULONG)));
  if (Build->Bounds == NULL) return NULL;
  *Shape = VERDICT_INDEX{};
  Shape->Count = CollectBounds(Rows, Build->Bounds);
  Shape->Leaves = PowerOfTwoAtLeast(Shape->Count);
  Shape->Starts = Build->Bounds;
  for (ULONG k = 0; k < 2; k++) {
    for (ULONG i = 0; i < Rows; i++) SpreadRow(kKinds[k], i, Spread::CountEntries, Shape, NULL, &Build->Entries[k]);
  }
  for (ULONG i = 0; i < Rows; i++) Build->PortRows += HasPortRule(&MacBlock.SubnetFilters[i]) ? 1 : 0;
  return Build->Bounds;
}

// The index block laid out for the counts: the header, the port rules,
// the ULONG arrays, the row entries last.
_Requires_lock_held_(GlobalLock)
VERDICT_INDEX* AllocateIndex(ULONG Rows, const BUILD* Build, const VERDICT_INDEX* Shape) {
  const ULONG slots = Build->PortRows > 0 ? PowerOfTwoAtLeast(2 * Build->PortRows) : 0;
  const ULONG64 nodes = 2 * static_cast<ULONG64>(Shape->Leaves) + 1;
  ULONG64 bytes = sizeof(VERDICT_INDEX) + static_cast<ULONG64>(slots) * sizeof(VERDICT_PORT_RULE);
  bytes += (Shape->Count + (nodes - 1) + 2 * nodes) * sizeof(ULONG);
  bytes += (static_cast<ULONG64>(Build->Entries[0]) + Build->Entries[1]) * sizeof(USHORT);
  auto* index = static_cast<VERDICT_INDEX*>(PoolAllocate(bytes));
  if (index == NULL) return NULL;
  *index = *Shape;
  index->Bytes = static_cast<ULONG>(bytes);
  index->NumRows = Rows;
  index->PortRuleMask = slots > 0 ? slots - 1 : 0;
  index->PortRules = slots > 0 ? reinterpret_cast<VERDICT_PORT_RULE*>(index + 1) : NULL;
  ULONG* words = reinterpret_cast<ULONG*>(reinterpret_cast<PUCHAR>(index + 1) + slots * sizeof(VERDICT_PORT_RULE));
  index->Starts = words;
  words += index->Count;
  index->Up = words;
  words += nodes - 1;
  index->Destinations.Nodes = words;
  words += nodes;
  index->ExcludedRanges.Nodes = words;
  words += nodes;
  index->Destinations.Rows = reinterpret_cast<USHORT*>(words);
  index->ExcludedRanges.Rows = index->Destinations.Rows + Build->Entries[0];
  return index;
}

}  // namespace

VOID VerdictIndexFree() {
  if (VerdictIndex != NULL) ExFreePoolWithTag(VerdictIndex, PLUGIN_POOL_TAG);
  VerdictIndex = NULL;
}

VOID VerdictIndexBuild() {
  VerdictIndexFree();
  const ULONG rows = MacBlock.NumSubnetFilters;
  if (rows == 0) return;  // nothing to walk
  BUILD build;
  VERDICT_INDEX shape;
  ULONG* scratch = CountIndex(rows, &build, &shape);
  VERDICT_INDEX* index = scratch != NULL ? AllocateIndex(rows, &build, &shape) : NULL;
  if (index != NULL) {
    for (ULONG k = 0; k < index->Count; k++) index->Starts[k] = scratch[k];
    FillRows(RowKind::Destinations, rows, index, &index->Destinations);
    FillRows(RowKind::ExcludedRanges, rows, index, &index->ExcludedRanges);
    FillUp(index);
    if (index->PortRules != NULL) FillPortRules(rows, index);
  } else {
    DBGPRINT(DBG_CLASSIFY, "%s: no memory for %d rows, they are walked\n", "VerdictIndexBuild", rows);
  }
  if (scratch != NULL) ExFreePoolWithTag(scratch, PLUGIN_POOL_TAG);
  VerdictIndex = index;
}
