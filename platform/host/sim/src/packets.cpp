// The packet and buffer model and the table's packet, buffer and memory
// operations. Every pointer a plug-in passes is checked against the live
// sets before it is touched, so that a plug-in's misuse is recorded rather
// than corrupting the host.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"

namespace hostsim::detail {

Block* NewBlock(size_t size) {
  void* raw = arena::Allocate(sizeof(Block) + std::max<size_t>(size, 1));
  if (raw == nullptr) throw std::bad_alloc();
  auto* block = new (raw) Block{nullptr, size};
  return block;
}

void DeleteBlock(Block* block) { arena::Free(block); }

SimPacket* LivePacketLocked(const void* packet, const char* op) {
  State& s = S();
  auto* p = static_cast<SimPacket*>(const_cast<void*>(packet));
  if (s.packets.Live(p)) return p;
  if (!p) {
    FaultLocked(std::string(op) + ": no packet");
  } else if (s.packets.Freed(p)) {
    FaultLocked(std::string(op) + ": packet " + Hex(p) + " was freed");
  } else {
    FaultLocked(std::string(op) + ": unknown packet " + Hex(p));
  }
  return nullptr;
}

SimBuffer* LiveBufferLocked(const void* buffer, const char* op) {
  State& s = S();
  auto* b = static_cast<SimBuffer*>(const_cast<void*>(buffer));
  if (s.buffers.Live(b)) return b;
  if (!b) {
    FaultLocked(std::string(op) + ": no buffer");
  } else if (s.buffers.Freed(b)) {
    FaultLocked(std::string(op) + ": buffer " + Hex(b) + " was freed");
  } else {
    FaultLocked(std::string(op) + ": unknown buffer " + Hex(b));
  }
  return nullptr;
}

SimPacket* NewPacketLocked() {
  SimPacket* p = S().packets.Take();
  p->tag = kPacketTag;
  return p;
}

SimBuffer* NewBufferLocked(ULONG length, PUCHAR data, Block* owned) {
  SimBuffer* b = S().buffers.Take();
  b->tag = kBufferTag;
  b->length = length;
  b->data = data;
  b->owned = owned;
  return b;
}

void DestroyBufferLocked(SimBuffer* buffer) {
  State& s = S();
  if (buffer->owned) GiveBlockLocked(buffer->owned);
  s.buffers.Give(buffer);
}

ULONG CheckChainLocked(SimPacket* packet, const char* op) {
  State& s = S();
  ULONG reached = 0;
  for (SimBuffer* b = packet->firstBuffer; b != nullptr; b = b->next) {
    // The bound on the count also ends a walk around a cycle.
    if (!s.buffers.Live(b) || b->chainedIn != packet || reached >= packet->chained) {
      FaultLocked(std::string(op) + ": the chain of packet " + Hex(packet) + " links to " +
                  Hex(b) + ", which is not one of its buffers");
      return reached;
    }
    reached++;
  }
  if (reached != packet->chained) {
    FaultLocked(std::string(op) + ": the chain of packet " + Hex(packet) +
                " no longer reaches all of its buffers");
  }
  return reached;
}

void DestroyPacketLocked(SimPacket* packet) {
  State& s = S();
  if (CheckChainLocked(packet, "FreePacket") == packet->chained) {
    for (SimBuffer* b = packet->firstBuffer; b != nullptr;) {
      SimBuffer* next = b->next;
      DestroyBufferLocked(b);
      b = next;
    }
  } else {
    // The links were overwritten: find the packet's buffers the slow way.
    for (SimBuffer* b : s.buffers.AllLive()) {
      if (b->chainedIn == packet) DestroyBufferLocked(b);
    }
  }
  while (packet->owned) {
    Block* next = packet->owned->next;
    GiveBlockLocked(packet->owned);
    packet->owned = next;
  }
  s.packets.Give(packet);
}

void RetotalLocked(SimPacket* packet) {
  ULONG total = 0;
  SimBuffer* b = packet->firstBuffer;
  for (ULONG n = CheckChainLocked(packet, "TotalLength"); n != 0; n--, b = b->next) total += b->length;
  packet->totalLength = total;
}

size_t ChainBytesLocked(SimPacket* packet, ULONG reached, PUCHAR into) {
  size_t at = 0;
  SimBuffer* b = packet->firstBuffer;
  for (ULONG n = reached; n != 0; n--, b = b->next) {
    if (b->length == 0 || b->data == nullptr) continue;
    if (into) std::memcpy(into + at, b->data, b->length);
    at += b->length;
  }
  return at;
}

void ChainAtHeadLocked(SimPacket* packet, SimBuffer* buffer) {
  buffer->next = packet->firstBuffer;
  buffer->chainedIn = packet;
  packet->firstBuffer = buffer;
  packet->chained++;
}

void ChainAtTailLocked(SimPacket* packet, SimBuffer* buffer) {
  SimBuffer** link = &packet->firstBuffer;
  while (*link) link = &(*link)->next;
  *link = buffer;
  buffer->next = nullptr;
  buffer->chainedIn = packet;
  packet->chained++;
}

// ---------------------------------------------------------------------------
// Table entries
// ---------------------------------------------------------------------------
QZ_STATUS QzAllocatePacket(PVOID plugin, ULONG flags, QZPACKET** packet) {
  UNREFERENCED_PARAMETER(flags);
  HOST_GATE(plugin, QzSlotAllocatePacket);
  if (!packet) return QZ_STATUS_INVALID_PARAMETER;
  Lock lock(S().mu);
  *packet = AsQz(NewPacketLocked());
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzFreePacket(PVOID plugin, QZPACKET* packet, ULONG flags) {
  UNREFERENCED_PARAMETER(flags);
  HOST_GATE(plugin, QzSlotFreePacket);
  Lock lock(S().mu);
  SimPacket* p = LivePacketLocked(packet, "FreePacket");
  if (!p) return QZ_STATUS_INVALID_PARAMETER;
  if (p->hostOwned) {
    FaultLocked("FreePacket: packet " + Hex(p) + " is the host's own (lent for a send or receive)");
    return QZ_STATUS_INVALID_PARAMETER;
  }
  if (p->inFlight) {
    FaultLocked("FreePacket: packet " + Hex(p) + " was handed over and has not come back");
    return QZ_STATUS_INVALID_PARAMETER;
  }
  DestroyPacketLocked(p);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzAllocateBuffer(PVOID plugin, ULONG length, PVOID memory, QZFRAGMENT** buffer,
                           ULONG flags) {
  UNREFERENCED_PARAMETER(flags);
  HOST_GATE(plugin, QzSlotAllocateBuffer);
  if (!buffer || (!memory && length != 0)) return QZ_STATUS_INVALID_PARAMETER;
  Lock lock(S().mu);
  *buffer = AsQz(NewBufferLocked(length, static_cast<PUCHAR>(memory), nullptr));
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzFreeBuffer(PVOID plugin, QZFRAGMENT* buffer, ULONG flags) {
  UNREFERENCED_PARAMETER(flags);
  HOST_GATE(plugin, QzSlotFreeBuffer);
  Lock lock(S().mu);
  SimBuffer* b = LiveBufferLocked(buffer, "FreeBuffer");
  if (!b) return QZ_STATUS_INVALID_PARAMETER;
  if (b->chainedIn) {
    FaultLocked("FreeBuffer: buffer " + Hex(b) + " is still chained in packet " +
                Hex(b->chainedIn));
    return QZ_STATUS_INVALID_PARAMETER;
  }
  if (b->hostOwned) {
    FaultLocked("FreeBuffer: buffer " + Hex(b) + " is the host's own (lent for a send)");
    return QZ_STATUS_INVALID_PARAMETER;
  }
  if (b->inFlight) {
    FaultLocked("FreeBuffer: buffer " + Hex(b) + " was handed over and has not come back");
    return QZ_STATUS_INVALID_PARAMETER;
  }
  DestroyBufferLocked(b);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzCopyFragment(PVOID plugin, QZFRAGMENT* buffer, QZFRAGMENT** copy, ULONG flags) {
  UNREFERENCED_PARAMETER(flags);
  HOST_GATE(plugin, QzSlotCopyFragment);
  if (!copy) return QZ_STATUS_INVALID_PARAMETER;
  Lock lock(S().mu);
  SimBuffer* b = LiveBufferLocked(buffer, "CopyFragment");
  if (!b) return QZ_STATUS_INVALID_PARAMETER;
  Block* block = TakeBlockLocked(b->length);
  if (b->length != 0 && b->data) std::memcpy(block->Bytes(), b->data, b->length);
  *copy = AsQz(NewBufferLocked(b->length, block->Bytes(), block));
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzCopyPacket(PVOID plugin, QZPACKET* packet, QZPACKET** copy, ULONG flags) {
  UNREFERENCED_PARAMETER(flags);
  HOST_GATE(plugin, QzSlotCopyPacket);
  if (!copy) return QZ_STATUS_INVALID_PARAMETER;
  Lock lock(S().mu);
  SimPacket* p = LivePacketLocked(packet, "CopyPacket");
  if (!p) return QZ_STATUS_INVALID_PARAMETER;
  const ULONG reached = CheckChainLocked(p, "CopyPacket");
  const bool macAlone = reached != 0 && p->firstBuffer->length == 14;
  const size_t size = ChainBytesLocked(p, reached, nullptr);

  // All the bytes in one block that the copy owns, so that its buffer
  // descriptors can be replaced without the bytes moving.
  Block* block = TakeBlockLocked(size);
  ChainBytesLocked(p, reached, block->Bytes());
  SimPacket* c = NewPacketLocked();
  c->owned = block;
  c->info = p->info;
  ULONG total = static_cast<ULONG>(size);
  if (macAlone) {
    ChainAtTailLocked(c, NewBufferLocked(14, block->Bytes(), nullptr));
    if (total > 14) ChainAtTailLocked(c, NewBufferLocked(total - 14, block->Bytes() + 14, nullptr));
  } else {
    ChainAtTailLocked(c, NewBufferLocked(total, block->Bytes(), nullptr));
  }
  RetotalLocked(c);
  *copy = AsQz(c);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzGetFirstBuffer(PVOID plugin, QZPACKET* packet, QZFRAGMENT** buffer) {
  HOST_GATE(plugin, QzSlotGetFirstBuffer);
  if (!buffer) return QZ_STATUS_INVALID_PARAMETER;
  Lock lock(S().mu);
  SimPacket* p = LivePacketLocked(packet, "GetFirstBuffer");
  if (!p) return QZ_STATUS_INVALID_PARAMETER;
  *buffer = AsQz(p->firstBuffer);
  return p->firstBuffer ? QZ_STATUS_SUCCESS : QZ_STATUS_FAILURE;
}

QZ_STATUS QzGetNextBuffer(PVOID plugin, QZFRAGMENT** buffer) {
  HOST_GATE(plugin, QzSlotGetNextBuffer);
  if (!buffer) return QZ_STATUS_INVALID_PARAMETER;
  Lock lock(S().mu);
  SimBuffer* b = LiveBufferLocked(*buffer, "GetNextBuffer");
  if (!b) return QZ_STATUS_INVALID_PARAMETER;
  *buffer = AsQz(b->next);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzQueryPacket(PVOID plugin, QZPACKET* packet, PULONG totalLength, PVOID reserved1,
                        QZFRAGMENT** firstBuffer, PVOID reserved2) {
  UNREFERENCED_PARAMETER(reserved1);
  UNREFERENCED_PARAMETER(reserved2);
  HOST_GATE(plugin, QzSlotQueryPacket);
  Lock lock(S().mu);
  SimPacket* p = LivePacketLocked(packet, "QueryPacket");
  if (!p) return QZ_STATUS_INVALID_PARAMETER;
  if (totalLength) *totalLength = p->totalLength;
  if (firstBuffer) *firstBuffer = AsQz(p->firstBuffer);
  return p->firstBuffer ? QZ_STATUS_SUCCESS : QZ_STATUS_FAILURE;
}

QZ_STATUS QzUnchainBuffer(PVOID plugin, QZFRAGMENT* buffer, QZPACKET* packet) {
  HOST_GATE(plugin, QzSlotUnchainBuffer);
  Lock lock(S().mu);
  SimBuffer* b = LiveBufferLocked(buffer, "UnchainBuffer");
  SimPacket* p = LivePacketLocked(packet, "UnchainBuffer");
  if (!b || !p) return QZ_STATUS_INVALID_PARAMETER;
  if (b->chainedIn != p) {
    FaultLocked("UnchainBuffer: buffer " + Hex(b) + " is not in the chain of packet " + Hex(p));
    return QZ_STATUS_INVALID_PARAMETER;
  }
  SimBuffer** link = &p->firstBuffer;
  while (*link && *link != b) link = &(*link)->next;
  if (*link) {
    *link = b->next;
  } else {
    FaultLocked("UnchainBuffer: the chain of packet " + Hex(p) + " no longer reaches buffer " +
                Hex(b));
  }
  b->next = nullptr;
  b->chainedIn = nullptr;
  p->chained--;
  RetotalLocked(p);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzAddFragToPacketHead(PVOID plugin, QZPACKET* packet, QZFRAGMENT* buffer) {
  HOST_GATE(plugin, QzSlotAddFragToPacketHead);
  Lock lock(S().mu);
  SimPacket* p = LivePacketLocked(packet, "AddFragToPacketHead");
  SimBuffer* b = LiveBufferLocked(buffer, "AddFragToPacketHead");
  if (!b || !p) return QZ_STATUS_INVALID_PARAMETER;
  if (b->chainedIn) {
    FaultLocked("AddFragToPacketHead: buffer " + Hex(b) + " is already chained in packet " +
                Hex(b->chainedIn));
    return QZ_STATUS_INVALID_PARAMETER;
  }
  ChainAtHeadLocked(p, b);
  RetotalLocked(p);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzAdjustBufferLength(PVOID plugin, QZFRAGMENT* buffer, ULONG length,
                               QZPACKET* packet) {
  HOST_GATE(plugin, QzSlotAdjustBufferLength);
  Lock lock(S().mu);
  SimBuffer* b = LiveBufferLocked(buffer, "AdjustBufferLength");
  if (!b) return QZ_STATUS_INVALID_PARAMETER;
  if (packet) {
    SimPacket* p = LivePacketLocked(packet, "AdjustBufferLength");
    if (!p) return QZ_STATUS_INVALID_PARAMETER;
    if (b->chainedIn && b->chainedIn != p) {
      FaultLocked("AdjustBufferLength: buffer " + Hex(b) + " is chained in packet " +
                  Hex(b->chainedIn) + ", not " + Hex(p));
      return QZ_STATUS_INVALID_PARAMETER;
    }
  }
  // Caller memory has no known capacity: a plug-in may grow a buffer over
  // a larger area of its own.
  b->length = length;
  if (b->chainedIn) RetotalLocked(b->chainedIn);
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzCopyPacketInfo(PVOID plugin, ULONG what, QZPACKET* from, QZPACKET* to) {
  UNREFERENCED_PARAMETER(what);
  HOST_GATE(plugin, QzSlotCopyPacketInfo);
  Lock lock(S().mu);
  SimPacket* f = LivePacketLocked(from, "CopyPacketInfo");
  SimPacket* t = LivePacketLocked(to, "CopyPacketInfo");
  if (!f || !t) return QZ_STATUS_INVALID_PARAMETER;
  t->info = f->info;
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzAllocateMemory(PVOID plugin, ULONG size, PVOID* memory) {
  HOST_GATE(plugin, QzSlotAllocateMemory);
  if (!memory) return QZ_STATUS_INVALID_PARAMETER;
  void* block = arena::Allocate(size);
  if (!block) return QZ_STATUS_RESOURCES;
  // Not zeroed: a plug-in that forgets to clear what it allocates shows it.
  std::memset(block, 0xA5, size);
  km::LedgerTrack(block, size, km::Ledger::Host);
  {
    Lock lock(S().mu);
    S().memory.emplace(block, size);
  }
  *memory = block;
  return QZ_STATUS_SUCCESS;
}

QZ_STATUS QzFreeMemory(PVOID plugin, PVOID memory) {
  HOST_GATE(plugin, QzSlotFreeMemory);
  ULONG size = 0;
  {
    Lock lock(S().mu);
    auto it = S().memory.find(memory);
    if (it == S().memory.end()) {
      FaultLocked("FreeMemory: " + (memory ? "unknown block " + Hex(memory) : std::string("no block")));
      return QZ_STATUS_INVALID_PARAMETER;
    }
    size = it->second;
    S().memory.erase(it);
  }
  km::LedgerUntrack(memory, size, km::Ledger::Host);
  arena::Free(memory);
  return QZ_STATUS_SUCCESS;
}

}  // namespace hostsim::detail

namespace hostsim {

void DrainFreed() {
  using namespace detail;
  Lock lock(S().mu);
  S().packets.Drain("packet");
  S().buffers.Drain("buffer");
}

}  // namespace hostsim
