// Frames: sends and receives through the plug-in's hooks, the packets a
// plug-in hands over (IndicateReceive, SendPacket), and the completions
// that return packets to it, now or when the driving side lets them go.
#include <algorithm>
#include <cstring>

#include "internal.h"

namespace hostsim {
namespace detail {

void QueueLocked(Completion completion) {
  State& s = S();
  if (s.hold) {
    s.held.push_back(completion);
    return;
  }
  s.pending.push_back(completion);
  s.pendingCount.store(s.pending.size(), std::memory_order_release);
}

namespace {

constexpr size_t kMacHeader = 14;

// Whether a prepared frame's packet came back as it was lent; then it is
// made ready to be lent again. The bytes are the stack's and are not read.
bool KeepForOutgoingLocked(SimPacket* packet, SimBuffer* header) {
  State& s = S();
  Outgoing* o = packet->outgoing;
  bool intact = header == o->header && s.buffers.Live(header) && header->chainedIn == nullptr &&
                header->length == kMacHeader && header->data == header->owned->Bytes() &&
                packet->chained == o->chain.size() && !packet->inFlight;
  SimBuffer* b = packet->firstBuffer;
  for (size_t i = 0; intact && i < o->chain.size(); i++) {
    intact = b == o->chain[i].first && s.buffers.Live(b) && b->chainedIn == packet && b->length == o->chain[i].second;
    if (intact) b = b->next;
  }
  if (!intact || b != nullptr) {
    packet->outgoing = nullptr;
    o->packet = nullptr;
    o->header = nullptr;
    return false;
  }
  // The fields a plug-in may have written go back to a new packet's.
  packet->info = kInfoFromStack;
  packet->nextPacket = packet->prevPacket = packet->ipHeader = nullptr;
  packet->ipPayloadLength = packet->fragmentOffset = packet->ipHeaderLength = 0;
  packet->dumpFlags = packet->pad0 = 0;
  packet->completionContext = packet->pluginContext = packet->originalPacket = nullptr;
  packet->reserved = packet->pad1 = 0;
  o->ready = true;
  return true;
}

// Frees what the host lent for a send or receive once the plug-in is done
// with it; a prepared frame's packet is kept when it is whole.
void ReleaseHostLocked(SimPacket* packet, SimBuffer* header) {
  State& s = S();
  if (packet && s.packets.Live(packet) && packet->outgoing && KeepForOutgoingLocked(packet, header)) return;
  if (packet) {
    if (s.packets.Live(packet)) {
      DestroyPacketLocked(packet);
    } else {
      FaultLocked("the host's packet " + Hex(packet) + " was gone when the host took it back");
    }
  }
  // The header may have gone with the packet, chained there by the plug-in.
  if (header && s.buffers.Live(header)) {
    if (header->chainedIn) {
      FaultLocked("the host's header buffer " + Hex(header) + " is still chained in packet " +
                  Hex(header->chainedIn) + " after the send");
    } else {
      DestroyBufferLocked(header);
    }
  }
}

SimBuffer* HostBufferLocked(ULONG length, PUCHAR data, Block* owned) {
  SimBuffer* b = NewBufferLocked(length, data, owned);
  b->hostOwned = true;
  return b;
}

SimPacket* HostPacketLocked(const uint8_t* bytes, size_t size, ULONG_PTR info) {
  SimPacket* p = NewPacketLocked();
  p->hostOwned = true;
  p->info = info;
  Block* block = TakeBlockLocked(size);
  if (size) std::memcpy(block->Bytes(), bytes, size);
  p->owned = block;
  return p;
}

// The bytes of a handed-over frame, M's then N's chain: in place when they
// lie back to back (a split copy's do), else gathered into a buffer of this
// thread that lives until its next frame.
std::span<const uint8_t> FrameOfLocked(SimBuffer* m, SimPacket* n, ULONG reached) {
  const size_t header = m->data ? m->length : 0;
  SimBuffer* b = n->firstBuffer;
  ULONG pieces = 0;
  for (ULONG i = reached; i != 0; i--, b = b->next) pieces += b->length != 0 && b->data != nullptr;
  if (pieces == 0) return {m->data, header};
  if (pieces == 1) {
    for (b = n->firstBuffer; b->length == 0 || b->data == nullptr;) b = b->next;
    if (header == 0) return {b->data, b->length};
    if (m->data + header == b->data) return {m->data, header + b->length};
  }
  thread_local Frame gathered;
  gathered.resize(header + ChainBytesLocked(n, reached, nullptr));
  if (header) std::memcpy(gathered.data(), m->data, header);
  ChainBytesLocked(n, reached, gathered.data() + header);
  return gathered;
}

void RunCompletion(const Completion& c) {
  State& s = S();
  PVOID hook = nullptr;
  {
    Lock lock(s.mu);
    bool active = s.plugin == c.plugin && !s.disabled;
    if (c.handOver) {
      s.handedOver--;
      for (SimPacket* p : {c.p, c.n}) {
        if (s.packets.Live(p)) p->inFlight = false;
      }
      if (s.buffers.Live(c.m)) c.m->inFlight = false;
      if (!active) {
        // Nobody to return them to: the host takes its packets back.
        if (s.packets.Live(c.p)) DestroyPacketLocked(c.p);
        if (s.packets.Live(c.n)) DestroyPacketLocked(c.n);
        if (s.buffers.Live(c.m) && !c.m->chainedIn) DestroyBufferLocked(c.m);
      }
    }
    if (active) {
      hook = c.send ? reinterpret_cast<PVOID>(s.hooks.sendComplete)
                    : reinterpret_cast<PVOID>(s.hooks.receiveComplete);
      if (hook) BeginHookLocked();
    }
  }
  if (hook) {
    PVOID context = &c.binding->hostContext;
    if (c.send) {
      AtDispatch irql("the send-complete hook");
      reinterpret_cast<QZ_SEND_COMPLETE_HOOK>(hook)(context, c.binding, nullptr, AsQz(c.p),
                                                    AsQz(c.n));
    } else {
      AtDispatch irql("the receive-complete hook");
      reinterpret_cast<QZ_RECEIVE_COMPLETE_HOOK>(hook)(context, c.binding, nullptr, AsQz(c.p),
                                                       AsQz(c.n));
    }
    EndHook();
  }
  if (!c.handOver) {
    Lock lock(s.mu);
    ReleaseHostLocked(c.n, c.header);
  }
}

// IndicateReceive and SendPacket.
QZ_STATUS HandOver(bool send, PVOID plugin, QZ_BINDING binding, QZ_FILTER_HANDLE filterHandle,
                   QZPACKET* packetP, QZFRAGMENT* macBuffer, QZPACKET* packetN, const char* op) {
  State& s = S();
  Completion c;
  std::span<const uint8_t> frame;
  {
    Lock lock(s.mu);
    Binding* b = LiveBindingLocked(binding, op);
    if (!b) return QZ_STATUS_FAILURE;
    if (s.attachedFilter == nullptr || filterHandle != s.attachedFilter) return QZ_STATUS_FAILURE;
    SimPacket* p = LivePacketLocked(packetP, op);
    SimBuffer* m = LiveBufferLocked(macBuffer, op);
    SimPacket* n = LivePacketLocked(packetN, op);
    if (!p || !m || !n) return QZ_STATUS_FAILURE;
    for (SimPacket* x : {p, n}) {
      if (x->hostOwned) {
        FaultLocked(std::string(op) + ": packet " + Hex(x) + " is the host's own");
        return QZ_STATUS_FAILURE;
      }
      if (x->inFlight) {
        FaultLocked(std::string(op) + ": packet " + Hex(x) + " was handed over already");
        return QZ_STATUS_FAILURE;
      }
    }
    if (m->hostOwned || m->inFlight) {
      FaultLocked(std::string(op) + ": MAC buffer " + Hex(m) +
                  (m->hostOwned ? " is the host's own" : " was handed over already"));
      return QZ_STATUS_FAILURE;
    }
    const ULONG reached = CheckChainLocked(n, op);
    if (Observed()) frame = FrameOfLocked(m, n, reached);
    // Marked now, so that the plug-in cannot free them before they are back.
    p->inFlight = n->inFlight = m->inFlight = true;
    s.handedOver++;
    c = Completion{send, true, plugin, b, p, n, m, nullptr};
  }
  // The event comes before anyone can run the completion; until then the
  // packets are the host's, so their bytes stay put.
  Emit(send ? EventKind::Wire : EventKind::Up, c.binding->settings.adapter, frame);
  {
    Lock lock(s.mu);
    QueueLocked(c);
  }
  return QZ_STATUS_SUCCESS;
}

}  // namespace

QZ_STATUS QzIndicateReceive(PVOID plugin, QZ_BINDING binding, QZ_FILTER_HANDLE filterHandle,
                            QZPACKET* p, QZFRAGMENT* macBuffer, QZPACKET* n, ULONG length,
                            ULONG flags) {
  UNREFERENCED_PARAMETER(length);
  UNREFERENCED_PARAMETER(flags);
  HOST_GATE(plugin, QzSlotIndicateReceive);
  return HandOver(false, plugin, binding, filterHandle, p, macBuffer, n, "IndicateReceive");
}

QZ_STATUS QzSendPacket(PVOID plugin, QZ_BINDING binding, QZ_FILTER_HANDLE filterHandle,
                       QZPACKET* p, QZFRAGMENT* macBuffer, QZPACKET* n, ULONG flags) {
  UNREFERENCED_PARAMETER(flags);
  HOST_GATE(plugin, QzSlotSendPacket);
  return HandOver(true, plugin, binding, filterHandle, p, macBuffer, n, "SendPacket");
}

}  // namespace detail

using namespace detail;

namespace {

// Send, and Send of a prepared frame (O).
SendResult SendFrom(std::string_view adapter, const Frame& frame, const std::vector<size_t>& split,
                    Outgoing* o) {
  State& s = S();
  SendResult result;
  if (frame.size() < kMacHeader) return result;
  Binding* binding;
  QZ_SEND_HOOK hook = nullptr;
  PVOID plugin = nullptr;
  SimBuffer* header = nullptr;
  SimPacket* packet = nullptr;
  {
    Lock lock(s.mu);
    binding = BindingByNameLocked(adapter);
    if (!binding) return result;
    if (AttachedLocked()) {
      hook = s.hooks.send;
      plugin = s.plugin;
      if (hook) BeginHookLocked();
    }
    if (hook && o && o->ready) {
      packet = o->packet;
      header = o->header;
      o->ready = false;
    } else if (hook) {
      Block* mac = TakeBlockLocked(kMacHeader);
      std::memcpy(mac->Bytes(), frame.data(), kMacHeader);
      header = HostBufferLocked(kMacHeader, mac->Bytes(), mac);
      size_t rest = frame.size() - kMacHeader;
      packet = HostPacketLocked(frame.data() + kMacHeader, rest, kInfoFromStack);
      size_t at = 0;
      // Chained through a kept tail: a split of many pieces costs one step each.
      SimBuffer** tail = &packet->firstBuffer;
      while (*tail) tail = &(*tail)->next;
      const auto chain = [&](size_t take) {
        SimBuffer* b = HostBufferLocked(static_cast<ULONG>(take), packet->owned->Bytes() + at, nullptr);
        *tail = b;
        b->next = nullptr;
        b->chainedIn = packet;
        packet->chained++;
        tail = &b->next;
        at += take;
      };
      for (size_t want : split) chain(std::min(want, rest - at));
      if (at < rest) chain(rest - at);
      RetotalLocked(packet);
      if (o && !o->packet) {
        o->packet = packet;
        o->header = header;
        o->chain.clear();
        for (SimBuffer* b = packet->firstBuffer; b; b = b->next) o->chain.emplace_back(b, b->length);
        packet->outgoing = o;
      }
    }
  }
  if (!hook) {
    Emit(EventKind::Passed, adapter, frame);
    Flush();
    return result;
  }

  PVOID replacement = nullptr;
  QZFRAGMENT* headerArg = AsQz(header);
  QZPACKET* packetArg = AsQz(packet);
  {
    AtDispatch irql("the send hook");
    result.status = hook(&binding->hostContext, binding, nullptr, &replacement, &headerArg,
                         &packetArg);
  }
  EndHook();
  result.called = true;
  result.consumed = result.status == QZ_STATUS_PACKET_CONSUMED;
  if (result.consumed) {
    // The plug-in took the frame (its own copies, if any, are its own).
    Lock lock(s.mu);
    ReleaseHostLocked(packet, header);
  } else {
    Emit(EventKind::Passed, adapter, frame);
    const Completion c{true, false, plugin, binding, nullptr, packet, nullptr, header};
    bool now;
    {
      // With nothing owed before it, the completion is the next one due:
      // run at once rather than through the queue.
      Lock lock(s.mu);
      now = !s.hold && s.pending.empty();
      if (!now) QueueLocked(c);
    }
    if (now) RunCompletion(c);
  }
  Flush();
  return result;
}

}  // namespace

SendResult Send(std::string_view adapter, const Frame& frame, const std::vector<size_t>& split) {
  return SendFrom(adapter, frame, split, nullptr);
}

Outgoing* Prepare(std::string_view adapter, const Frame& frame, const std::vector<size_t>& split) {
  auto o = std::make_unique<Outgoing>();
  o->adapter = std::string(adapter);
  o->frame = frame;
  o->split = split;
  Lock lock(S().mu);
  S().outgoing.push_back(std::move(o));
  return S().outgoing.back().get();
}

SendResult Send(Outgoing* outgoing) {
  return SendFrom(outgoing->adapter, outgoing->frame, outgoing->split, outgoing);
}

void Discard(Outgoing* outgoing) {
  State& s = S();
  Lock lock(s.mu);
  auto it = std::find_if(s.outgoing.begin(), s.outgoing.end(), [outgoing](const auto& o) { return o.get() == outgoing; });
  if (it == s.outgoing.end()) return;
  if (outgoing->ready) {
    outgoing->packet->outgoing = nullptr;
    ReleaseHostLocked(outgoing->packet, outgoing->header);
  } else if (outgoing->packet) {
    // Out with the plug-in: freed as any lent packet when it comes back.
    outgoing->packet->outgoing = nullptr;
  }
  s.outgoing.erase(it);
}

SendResult Receive(std::string_view adapter, const Frame& frame) {
  State& s = S();
  SendResult result;
  if (frame.size() < kMacHeader) return result;
  Binding* binding;
  QZ_RECEIVE_HOOK hook;
  PVOID plugin;
  SimPacket* packet;
  {
    Lock lock(s.mu);
    binding = BindingByNameLocked(adapter);
    if (!binding || !AttachedLocked()) return result;
    hook = s.hooks.receive;
    plugin = s.plugin;
    if (hook) BeginHookLocked();
    packet = HostPacketLocked(frame.data(), frame.size(), kInfoFromWire);
    ChainAtTailLocked(packet, HostBufferLocked(static_cast<ULONG>(frame.size()),
                                               packet->owned->Bytes(), nullptr));
    RetotalLocked(packet);
  }
  if (hook) {
    PVOID replacement = nullptr;
    {
      AtDispatch irql("the receive hook");
      result.status = hook(&binding->hostContext, nullptr, nullptr, &replacement);
    }
    EndHook();
    result.called = true;
    result.consumed = result.status == QZ_STATUS_PACKET_CONSUMED;
  }
  {
    // The packet itself reaches the plug-in through the receive-complete hook.
    Lock lock(s.mu);
    QueueLocked(Completion{false, false, plugin, binding, nullptr, packet, nullptr, nullptr});
  }
  Flush();
  return result;
}

void SetHold(bool hold) {
  Lock lock(S().mu);
  S().hold = hold;
}

size_t CompleteHeld(size_t count) {
  std::deque<Completion> batch;
  {
    Lock lock(S().mu);
    std::deque<Completion>& held = S().held;
    const size_t taken = std::min(count, held.size());
    batch.assign(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  for (const Completion& c : batch) RunCompletion(c);
  Flush();
  return batch.size();
}

void Flush() {
  for (;;) {
    // What this thread queued is counted already; another thread's
    // completion queued meanwhile is run by that thread's own flush.
    if (S().pendingCount.load(std::memory_order_acquire) == 0) return;
    Completion c;
    {
      Lock lock(S().mu);
      if (S().pending.empty()) return;
      c = S().pending.front();
      S().pending.pop_front();
      S().pendingCount.store(S().pending.size(), std::memory_order_release);
    }
    RunCompletion(c);
  }
}

}  // namespace hostsim
