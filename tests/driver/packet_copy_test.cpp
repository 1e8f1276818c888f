// The copy of a tunnelled packet into a coalescing slice, its turn-around
// and dispatch, the payload actions carried out, and the frames whose IPv4
// lengths keep them from being copied at all.
#include <thread>

#include "copy_fixture.h"
#include "packet_checks.h"

namespace vyraim_test {
namespace {

using namespace frames::check;

// A TCP segment with some data, whose bytes show where each landed.
Bytes Segment(size_t data = 26) {
  frames::FrameFields fields = Packet(6, "10.1.2.3", 80);
  for (size_t i = 0; i < data; i++) fields.payload.push_back(static_cast<uint8_t>(i));
  return Frame(fields);
}

// Data of a connection that no record knows: the TCP handler lets it pass
// unchanged (the reset option off).
Bytes Stray(size_t data = 26) {
  frames::FrameFields fields = Packet(6, "10.1.2.3", 80);
  std::get<frames::TcpFields>(fields.transport).flags = 0x18;  // ACK PSH
  for (size_t i = 0; i < data; i++) fields.payload.push_back(static_cast<uint8_t>(i));
  return Frame(fields);
}

// An ICMP echo request of Length bytes in all.
Bytes Echo(size_t length = 98) {
  frames::FrameFields fields = Packet(1, "10.1.2.3");
  fields.payload.assign(length - 14 - 20 - 8, 0x5A);
  return Frame(fields);
}

// An IPv4 packet of Length bytes in all, of a protocol nobody parses.
Bytes Raw(size_t length) {
  frames::FrameFields fields = Packet(253, "10.1.2.3");
  fields.payload.assign(length - 14 - 20, 0x3C);
  return Frame(fields);
}

// ---------------------------------------------------------------------------
// The copy
// ---------------------------------------------------------------------------

// The copy is one buffer over its slice holding the frame's bytes whatever
// the original's buffers, with the bookkeeping of a fresh packet; the
// per-packet information goes over only before 6.2.
TEST_F(CopyTest, TheCopyIsTheFrameInOneBufferOverItsSliceOnEitherSystem) {
  const Bytes frame = Segment();
  const std::vector<std::vector<size_t>> splits = {
      {},                 // one buffer
      {14},               // the link header alone, as the send hook's copy has it
      {0, 14, 0, 20},     // empty buffers and the IPv4 header alone
      {3, 3, 3, 3, 3},    // headers cut anywhere
      {60},               // a long first buffer, a short last
  };
  for (Os os : {Os::Before62, Os::From62}) {
    Start(os);
    for (const std::vector<size_t>& split : splits) {
      SCOPED_TRACE(Name(os, ::testing::PrintToString(split)));
      for (BOOLEAN keep : {FALSE, TRUE}) {
        QZPACKET* original = Original(Split(frame, split));
        const LONG copied = CopiedPacketCount;
        QZPACKET* copy = Copy(original, static_cast<ULONG>(frame.size()), keep);
        ASSERT_NE(copy, nullptr);
        EXPECT_FRAME(ChainOf(copy), SameAs(frame));
        EXPECT_EQ(BufferCount(copy), 1u);
        auto* descriptor = static_cast<COALESCE_DESC*>(PacketPluginContext(copy));
        ASSERT_NE(descriptor, nullptr);
        QZFRAGMENT* buffer = nullptr;
        GetFirstBuffer(copy, &buffer);
        EXPECT_EQ(descriptor->HostBuffer, buffer);
        EXPECT_EQ(BufferData(buffer), descriptor->Buffer);
        EXPECT_EQ(PacketOriginalPacket(copy), nullptr);
        // Kept, the completion is the original's; otherwise the sent packet.
        EXPECT_EQ(PacketCompletionContext(copy), keep ? static_cast<PVOID>(&completion_) : &sentPacket_);
        EXPECT_EQ(HostField<ULONG_PTR>(copy, QzLayoutPacketInfo), os == Os::From62 ? 0u : kOriginalInfo);
        EXPECT_EQ(CopiedPacketCount, copied + 1);
        EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, COALESCE_SLICES - 1u);
        Release(copy);
        FreePacket(original, 1);
      }
    }
  }
}

// 98 bytes of ICMP behind a 14-byte link header become 134, the gap holding
// the IPv4 header and 16 zero bytes.
TEST_F(CopyTest, EncapsulatingInsertsTheIpv4HeaderAndSixteenZeroBytesAfterTheLinkHeader) {
  const Bytes frame = Echo(98);
  for (Os os : {Os::Before62, Os::From62}) {
    Start(os);
    for (const std::vector<size_t>& split : {std::vector<size_t>{}, {14, 10}}) {
      SCOPED_TRACE(Name(os, ::testing::PrintToString(split)));
      QZPACKET* original = Original(Split(frame, split));
      NextSlice();
      QZPACKET* copy = Copy(original, 98, FALSE, TRUE);
      ASSERT_NE(copy, nullptr);
      const Bytes bytes = ChainOf(copy);
      ASSERT_EQ(bytes.size(), 134u);
      EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 14), Bytes(frame.begin(), frame.begin() + 14));
      EXPECT_EQ(Bytes(bytes.begin() + 14, bytes.begin() + 34), Bytes(frame.begin() + 14, frame.begin() + 34));
      EXPECT_EQ(Bytes(bytes.begin() + 34, bytes.begin() + 50), Bytes(16, 0));
      EXPECT_EQ(Bytes(bytes.begin() + 50, bytes.end()), Bytes(frame.begin() + 14, frame.end()));
      Release(copy);
      FreePacket(original, 1);
    }
  }
}

// A copy never runs past its 9152-byte slice: what would is refused before
// anything is taken.
TEST_F(CopyTest, APacketThatDoesNotFitItsSliceIsRefused) {
  struct Case {
    const char* why;
    size_t length;
    BOOLEAN encapsulate;
    bool made;
  } cases[] = {
      {"a packet filling its slice exactly", 9152, FALSE, true},
      {"one byte more", 9153, FALSE, false},
      {"encapsulated, the packet and its gap fill the slice", 9116, TRUE, true},
      {"encapsulated, one byte more", 9117, TRUE, false},
  };
  for (Os os : {Os::Before62, Os::From62}) {
    Start(os);
    for (const Case& c : cases) {
      SCOPED_TRACE(Name(os, c.why));
      const Bytes frame = Raw(c.length);
      QZPACKET* original = Original({frame});
      const LONG copied = CopiedPacketCount;
      const size_t packets = hostsim::GetStats().packetsAlive;
      PUCHAR slice = NextSlice();
      QZPACKET* copy = Copy(original, static_cast<ULONG>(frame.size()), FALSE, c.encapsulate);
      EXPECT_EQ(copy != nullptr, c.made);
      if (copy != nullptr) {
        EXPECT_EQ(ChainOf(copy).size(), c.length + (c.encapsulate ? 36 : 0));
        Release(copy);
      } else {
        // Refused before the host was asked for anything.
        EXPECT_EQ(CopiedPacketCount, copied);
        EXPECT_EQ(hostsim::GetStats().packetsAlive, packets);
        EXPECT_EQ(slice[0], 0xA5);
      }
      EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES));
      FreePacket(original, 1);
    }
  }
}

// Each failure gives back what the copy took and prints its message; the
// counters tell packet from buffer failures. The
// two systems differ in when the original is queried and in whether the
// buffer's length is set afterwards.
TEST_F(CopyTest, EveryFailureGivesBackWhatTheCopyTook) {
  struct Case {
    const char* why;
    Os os;
    QZ_SLOT slot;
    unsigned after;         // calls of the slot let through first
    BOOLEAN encapsulate;
    bool made;
    LONG copies;            // CopiedPacketCount's rise
    LONG packetFailures, bufferFailures;
    const char* line;       // printed, or none
  } cases[] = {
      {"no host packet", Os::Before62, QzSlotAllocatePacket, 0, FALSE, false, 0, 1, 0, nullptr},
      {"no host packet", Os::From62, QzSlotAllocatePacket, 0, FALSE, false, 0, 1, 0, nullptr},
      {"no host buffer", Os::Before62, QzSlotAllocateBuffer, 0, FALSE, false, 1, 0, 1, nullptr},
      {"no host buffer", Os::From62, QzSlotAllocateBuffer, 0, FALSE, false, 1, 0, 1, nullptr},
      {"the buffer not chained", Os::Before62, QzSlotAddFragToPacketHead, 0, FALSE, false, 1, 0, 1, nullptr},
      {"the buffer not chained", Os::From62, QzSlotAddFragToPacketHead, 0, FALSE, false, 1, 0, 1, nullptr},
      // Before 6.2 the query comes after the packet is had, from 6.2 first.
      {"the original not queried", Os::Before62, QzSlotQueryPacket, 0, FALSE, false, 1, 0, 0, "QueryPacket failed\n"},
      {"the original not queried", Os::From62, QzSlotQueryPacket, 0, FALSE, false, 0, 0, 0, "QueryPacket failed\n"},
      // Only before 6.2 is the buffer's length set after it is built.
      {"the gap's length not set", Os::Before62, QzSlotAdjustBufferLength, 0, TRUE, false, 1, 0, 1, nullptr},
      {"the gap's length set at once", Os::From62, QzSlotAdjustBufferLength, 0, TRUE, true, 1, 0, 0, nullptr},
      // The chain's second buffer cannot be had: the rest is missing.
      {"the chain ends early", Os::Before62, QzSlotGetNextBuffer, 0, FALSE, false, 1, 0, 0,
       "Bogus packet - no QZFRAGMENTs left 66 14\n"},
      {"the chain ends early", Os::From62, QzSlotGetNextBuffer, 0, FALSE, false, 1, 0, 0,
       "Bogus packet - no QZFRAGMENTs left 66 14\n"},
      // The per-packet information is a nicety: the copy stands without it.
      {"the information not copied", Os::Before62, QzSlotCopyPacketInfo, 0, FALSE, true, 1, 0, 0, nullptr},
  };
  const Bytes frame = Segment();  // 80 bytes, cut after the link header
  for (const Case& c : cases) {
    SCOPED_TRACE(Name(c.os, c.why));
    Start(c.os);
    QZPACKET* original = Original(Split(frame, {14}));
    const LONG copied = CopiedPacketCount;
    km::DebugClear();
    hostsim::FailSlot(c.slot, QZ_STATUS_FAILURE, 1, c.after);
    QZPACKET* copy = Copy(original, static_cast<ULONG>(frame.size()), FALSE, c.encapsulate);
    hostsim::FailSlot(c.slot, QZ_STATUS_FAILURE, 0);
    EXPECT_EQ(copy != nullptr, c.made);
    EXPECT_EQ(CopiedPacketCount, copied + c.copies);
    EXPECT_EQ(adapter_->PacketAllocFailures, c.packetFailures);
    EXPECT_EQ(adapter_->BufferAllocFailures, c.bufferFailures);
    if (c.line != nullptr) {
      EXPECT_TRUE(Printed(c.line)) << c.line;
    }
    if (copy != nullptr) Release(copy);
    FreePacket(original, 1);
    EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
    EXPECT_EQ(hostsim::GetStats().buffersAlive, 0u);
    EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES));
    EXPECT_TRUE(hostsim::Faults().empty());
  }
}

// A chain shorter than the length asked for: the copy is refused with the
// bytes still wanted and the last buffer's length, whether the head or the
// rest runs short.
TEST_F(CopyTest, AChainShorterThanTheLengthIsRefused) {
  struct Case {
    const char* why;
    std::vector<size_t> split;
    size_t chain;  // bytes of the frame the chain holds
    const char* line;
  } cases[] = {
      {"the link header itself is cut", {}, 10, "Bogus packet - no QZFRAGMENTs left 4 10\n"},
      {"the rest runs short in a second buffer", {14}, 50, "Bogus packet - no QZFRAGMENTs left 30 36\n"},
  };
  Start(Os::From62);
  const Bytes frame = Segment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    km::DebugClear();
    QZPACKET* original = Original(Split(Bytes(frame.begin(), frame.begin() + static_cast<long>(c.chain)), c.split));
    EXPECT_EQ(Copy(original, static_cast<ULONG>(frame.size())), nullptr);
    EXPECT_TRUE(Printed(c.line)) << c.line;
    FreePacket(original, 1);
    EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
    EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES));
  }
}

// With every descriptor held the copy is refused and the packet given back.
TEST_F(CopyTest, AnEmptyPoolRefusesTheCopy) {
  Start(Os::Before62);
  std::vector<COALESCE_DESC*> held;
  RecursiveLockAcquire(&adapter_->Lock);
  while (COALESCE_DESC* d = AdapterTakeDescriptor(adapter_)) held.push_back(d);
  RecursiveLockRelease(&adapter_->Lock);
  ASSERT_EQ(held.size(), static_cast<size_t>(COALESCE_SLICES));
  const Bytes frame = Segment();
  QZPACKET* original = Original({frame});
  EXPECT_EQ(Copy(original, static_cast<ULONG>(frame.size())), nullptr);
  EXPECT_EQ(hostsim::GetStats().packetsAlive, 1u);  // the original alone
  FreePacket(original, 1);
  for (COALESCE_DESC* d : held) PushQueueAtTail(&adapter_->CoalesceFreeQueue, d);
}

// ---------------------------------------------------------------------------
// The turn-around and the dispatch
// ---------------------------------------------------------------------------

// Addresses are exchanged, ports and everything else left, and each
// protocol reaches its handler: here each case is one its handler lets go or
// drops without a rewrite, so the copy shows the turn-around alone.
TEST_F(CopyTest, FilterPayloadTurnsTheCopyAroundAndNamesTheAction) {
  Start(Os::From62, DBG_CLASSIFY);
  SetTable({});  // the agent's ports
  frames::FrameFields udpLater = Packet(17, "10.1.2.3", 53);
  udpLater.transport = std::monostate{};
  udpLater.ipv4->offset = 64;
  udpLater.payload = Bytes(24, 7);
  frames::FrameFields tcpLater = udpLater;
  tcpLater.ipv4->protocol = 6;
  // From the proxy to a handle no record has.
  const Bytes fromProxy = Frame(Packet(17, "172.16.0.1", 12345, kFilterPort));
  struct Case {
    const char* why;
    Bytes frame;
    BOOLEAN gap;
    ULONG action;
    const char* line;
  } cases[] = {
      {"TCP goes to its handler", Stray(), FALSE, FilterActionPassthru, nullptr},
      {"UDP goes to its handler", fromProxy, FALSE, FilterActionReject, "No match on filtered port"},
      {"a later UDP fragment is held for reassembly", Frame(udpLater), FALSE, FilterActionQueued, nullptr},
      // No TCP header to rewrite in it: never the TCP handler's.
      {"a later TCP fragment is no segment", Frame(tcpLater), FALSE, FilterActionPassthru, nullptr},
      {"other protocols go to encapsulation", Raw(60), TRUE, FilterActionReject,
       "Unknown protocol (0x000000FD) for encapsulation\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    km::DebugClear();
    QZPACKET* original = Original({c.frame});
    QZPACKET* copy = Copy(original, static_cast<ULONG>(c.frame.size()), FALSE, c.gap);
    ASSERT_NE(copy, nullptr);
    PUCHAR slice = static_cast<COALESCE_DESC*>(PacketPluginContext(copy))->Buffer;
    RecursiveLockAcquire(&adapter_->Lock);
    const ULONG action = FilterPayload(adapter_, &copy, slice, static_cast<ULONG>(c.frame.size()), 14, 20);
    RecursiveLockRelease(&adapter_->Lock);
    EXPECT_EQ(action, c.action);
    EXPECT_TRUE(Printed("FilterPayload: action " + std::to_string(c.action) + "\n"));
    if (c.line != nullptr) {
      const std::vector<std::string> lines = km::DebugRecords();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(c.line) != std::string::npos; }))
          << c.line;
    }
    // With the gap, the turned-around header is the copy at its start.
    const Bytes chain = ChainOf(copy);
    const Bytes turned = TurnedAround(c.frame);
    EXPECT_EQ(Bytes(chain.begin(), chain.begin() + 34), Bytes(turned.begin(), turned.begin() + 34));
    EXPECT_EQ(Bytes(chain.end() - static_cast<long>(c.frame.size() - 14), chain.end()),
              Bytes(c.gap ? c.frame.begin() + 14 : turned.begin() + 14, c.gap ? c.frame.end() : turned.end()));
    if (action == FilterActionQueued) {
      RecursiveLockAcquire(&adapter_->Lock);
      FragmentClearEntries(adapter_);  // the held fragment goes back with its record
      RecursiveLockRelease(&adapter_->Lock);
    } else {
      Release(copy);
    }
    FreePacket(original, 1);
  }
}

// ---------------------------------------------------------------------------
// The payload actions
// ---------------------------------------------------------------------------

struct Counters {
  ULONG rejected, indicated, passed, queued, consumed;
  bool operator==(const Counters&) const = default;
};

Counters CountersOf(const ADAPTER* a) {
  return {a->RejectedCopies, a->IndicatedCopies, a->PassedCopies, a->QueuedCopies, a->ConsumedCopies};
}

// Each action does what it says to the copy and the original, and is counted
// once in its own counter.
TEST_F(CopyTest, EveryPayloadActionIsCarriedOutAndCounted) {
  enum class Copy_ { Released, Up, Kept };
  struct Case {
    const char* why;
    ULONG action;
    bool wanUp;
    BOOLEAN taken;  // FilterIpPacket's result
    Copy_ copy;
    Counters counted;
  } cases[] = {
      {"reject: the copy released, the original dropped", FilterActionReject, false, TRUE, Copy_::Released,
       {1, 0, 0, 0, 0}},
      {"indicate: the copy goes up, the original dropped", FilterActionIndicate, false, TRUE, Copy_::Up,
       {0, 1, 0, 0, 0}},
      {"passthru: the copy released, the original goes out", FilterActionPassthru, false, FALSE, Copy_::Released,
       {0, 0, 1, 0, 0}},
      {"queued: the handler keeps the copy", FilterActionQueued, false, TRUE, Copy_::Kept, {0, 0, 0, 1, 0}},
      {"queued on a WAN line: the kept copy loses its completion", FilterActionQueued, true, TRUE, Copy_::Kept,
       {0, 0, 0, 1, 0}},
      // The handler has handed up what was due: here, the copy itself.
      {"consumed: the handler used the copy up", FilterActionConsumed, false, TRUE, Copy_::Up, {0, 0, 0, 0, 1}},
      // Nobody took the copy: it goes back rather than being lost.
      {"an unknown action: said, and the copy released", 7, false, TRUE, Copy_::Released, {0, 0, 0, 0, 0}},
  };
  Start(Os::Before62);
  const Bytes frame = Segment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    km::DebugClear();
    hostsim::ClearEvents();
    if (c.wanUp) AdapterSetFlags(adapter_, ADAPTER_WAN_UP);
    const Counters before = CountersOf(adapter_);
    QZPACKET* original = Original({frame});
    QZPACKET* copy = Copy(original, static_cast<ULONG>(frame.size()));
    ASSERT_NE(copy, nullptr);
    RecursiveLockAcquire(&adapter_->Lock);
    if (c.action == FilterActionConsumed) PacketRecvIndication(adapter_, copy);
    const BOOLEAN taken = FilterCarryOutAction(adapter_, original, copy, c.action);
    RecursiveLockRelease(&adapter_->Lock);
    EXPECT_EQ(taken, c.taken);
    const Counters after = CountersOf(adapter_);
    EXPECT_EQ((Counters{after.rejected - before.rejected, after.indicated - before.indicated,
                        after.passed - before.passed, after.queued - before.queued,
                        after.consumed - before.consumed}),
              c.counted);
    if (c.action == 7) {
      EXPECT_TRUE(Printed("Invalid filter action returned: 0x00000007\n"));
    }
    // The original is freed unless it goes out.
    if (!taken) FreePacket(original, 1);
    if (c.copy == Copy_::Kept) {
      EXPECT_EQ(PacketCompletionContext(copy), c.wanUp ? nullptr : static_cast<PVOID>(&sentPacket_));
      EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, COALESCE_SLICES - 1u);
      Release(copy);
    }
    hostsim::Flush();
    const std::vector<hostsim::Event> up = EventsOf(hostsim::EventKind::Up);
    ASSERT_EQ(up.size(), c.copy == Copy_::Up ? 1u : 0u);
    if (!up.empty()) {
      EXPECT_FRAME(up[0].frame, SameAs(frame));
    }
    EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
    EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES));
    AdapterClearFlags(adapter_, ADAPTER_WAN_UP);
  }
}

// ---------------------------------------------------------------------------
// Through the send hook
// ---------------------------------------------------------------------------

class TunnelTest : public CopyTest {
 protected:
  // TCP, UDP and ICMP to 10.1.0.0/16 are tunnelled, any port.
  void Tunnel(Os os, ULONG flags = 0) {
    Start(os, flags);
    SetTable({Row(Addr("10.1.0.0"), Addr("255.255.0.0"), 6, 0, SubnetFlagProtocol),
              Row(Addr("10.1.0.0"), Addr("255.255.0.0"), 17, 0, SubnetFlagProtocol),
              Row(Addr("10.1.0.0"), Addr("255.255.0.0"), 1, 0, SubnetFlagProtocol)});
  }
};

// A tunnelled packet is copied once, whatever the original's buffers, on
// either system: a stray TCP segment's original goes out as it came, a
// datagram and an echo go up redirected (the datagram's record announced
// on its first); each copy goes back to the pool.
TEST_F(TunnelTest, TunnelledPacketsAreCopiedAndTheirOriginalsPass) {
  struct Case {
    const char* why;
    Bytes frame;
    bool passes;
  } cases[] = {
      {"a TCP segment", Stray(), true},
      {"a UDP datagram", Frame(Packet(17, "10.1.2.3", 53)), false},
      {"an ICMP echo, copied with its gap", Echo(), false},
  };
  for (Os os : {Os::Before62, Os::From62}) {
    Tunnel(os);
    for (const Case& c : cases) {
      SCOPED_TRACE(Name(os, c.why));
      hostsim::ClearEvents();
      const LONG copied = CopiedPacketCount;
      const ULONG passed = adapter_->PassedCopies;
      const ULONG indicated = adapter_->IndicatedCopies;
      const LONG processed = adapter_->ProcessedPackets;
      for (const std::vector<size_t>& split : {std::vector<size_t>{}, {3, 0, 5}}) {
        EXPECT_EQ(hostsim::Send("eth0", c.frame, split).status,
                  c.passes ? QZ_STATUS_PACKET_PASS : QZ_STATUS_PACKET_CONSUMED);
      }
      const std::vector<hostsim::Event> out = EventsOf(hostsim::EventKind::Passed);
      ASSERT_EQ(out.size(), c.passes ? 2u : 0u);
      for (const hostsim::Event& e : out) EXPECT_FRAME(e.frame, SameAs(c.frame), ChecksumsValid());
      for (const hostsim::Event& e : EventsOf(hostsim::EventKind::Up)) EXPECT_FRAME(e.frame, ChecksumsValid());
      EXPECT_GE(CopiedPacketCount, copied + 2);
      EXPECT_EQ(adapter_->PassedCopies, passed + (c.passes ? 2 : 0));
      EXPECT_EQ(adapter_->IndicatedCopies, indicated + (c.passes ? 0 : 2));
      EXPECT_EQ(adapter_->ProcessedPackets, processed + 2);
      EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES));
    }
  }
}

// With all 2000 descriptors in use the next tunnelled packet is dropped,
// and says so.
TEST_F(TunnelTest, WithThePoolExhaustedATunnelledPacketIsDropped) {
  Tunnel(Os::From62);
  std::vector<COALESCE_DESC*> held;
  RecursiveLockAcquire(&adapter_->Lock);
  while (COALESCE_DESC* d = AdapterTakeDescriptor(adapter_)) held.push_back(d);
  RecursiveLockRelease(&adapter_->Lock);
  hostsim::SendResult sent = hostsim::Send("eth0", Segment());
  EXPECT_TRUE(sent.consumed);
  EXPECT_TRUE(EventsOf(hostsim::EventKind::Passed).empty());
  EXPECT_TRUE(PrintedMatching("FilterIpPacket#[0-9]+: FilterCopyPacket failed\\.\n"));
  EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
  for (COALESCE_DESC* d : held) PushQueueAtTail(&adapter_->CoalesceFreeQueue, d);
}

// IPv4 lengths that cannot be: the frame is treated as having no IPv4
// header, goes out unchanged, and nothing is copied, rewritten or learned.
TEST_F(TunnelTest, AnIpv4HeaderWhoseLengthsCannotBeIsNeverCopied) {
  Tunnel(Os::From62);
  const Bytes good = Frame(Packet(17, "10.1.2.3", 53));  // 46 bytes: 20 + 8 + 4 after the link header
  auto withLength = [&](int ihl, int total) {
    Bytes frame = good;
    if (ihl >= 0) frame[14] = static_cast<uint8_t>(0x40 | ihl);
    if (total >= 0) {
      frame[16] = static_cast<uint8_t>(total >> 8);
      frame[17] = static_cast<uint8_t>(total);
    }
    return frame;
  };
  struct Case {
    const char* why;
    Bytes frame;
  } cases[] = {
      {"a header length of 0", withLength(0, -1)},
      {"a header length of 4 words, one short", withLength(4, -1)},
      {"a total length below the header's", withLength(-1, 19)},
      {"a total length of 0", withLength(-1, 0)},
      {"a total length one past the frame", withLength(-1, 33)},
      {"a total length far past the frame", withLength(-1, 0xFFFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    km::DebugClear();
    hostsim::ClearEvents();
    adapter_->IpAddr = Ip(10, 9, 9, 9);
    const LONG copied = CopiedPacketCount;
    EXPECT_EQ(hostsim::Send("eth0", c.frame).status, QZ_STATUS_PACKET_PASS);
    EXPECT_TRUE(Printed("FilterPacket: Failed to get IP header\n"));
    const std::vector<hostsim::Event> out = EventsOf(hostsim::EventKind::Passed);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FRAME(out[0].frame, SameAs(c.frame));
    EXPECT_EQ(CopiedPacketCount, copied);
    EXPECT_EQ(adapter_->IpAddr, Ip(10, 9, 9, 9));  // not learned from a header that is not one
  }
}

// A transport header that the IPv4 total length leaves out is missing, even
// when padding after the datagram would hold it.
TEST_F(TunnelTest, ATransportHeaderInThePaddingIsMissing) {
  Tunnel(Os::From62);
  frames::FrameFields fields = WithoutTransport(Packet(6, "10.1.2.3"));
  fields.payload = Bytes(10, 0);
  fields.padTo = 64;  // room for a TCP header after the 30-byte datagram
  const Bytes frame = Frame(fields);
  const LONG copied = CopiedPacketCount;
  EXPECT_EQ(hostsim::Send("eth0", frame).status, QZ_STATUS_PACKET_PASS);
  EXPECT_TRUE(Printed("Bogus TCP packet -- no TCP header!\n"));
  EXPECT_EQ(CopiedPacketCount, copied);
}

// A frame padded past its datagram is redirected by the IPv4 length: the
// copy holds the datagram and stops there, and the original (a stray
// segment, which its handler lets go) goes out whole.
TEST_F(TunnelTest, APaddedFrameIsCopiedUpToItsIpv4TotalLength) {
  for (Os os : {Os::Before62, Os::From62}) {
    SCOPED_TRACE(OsName(os));
    Tunnel(os);
    frames::FrameFields fields = Packet(6, "10.1.2.3", 80);
    std::get<frames::TcpFields>(fields.transport).flags = 0x10;  // ACK
    fields.payload = {1, 2};
    const Bytes datagram = Frame(fields);  // 56 bytes
    fields.padTo = 64;
    const Bytes padded = Frame(fields);
    ASSERT_EQ(padded.size(), 64u);
    hostsim::ClearEvents();
    PUCHAR slice = NextSlice();
    EXPECT_EQ(hostsim::Send("eth0", padded).status, QZ_STATUS_PACKET_PASS);
    // The released copy's bytes are still in its slice: the datagram turned
    // around, and not a byte of padding.
    EXPECT_EQ(Bytes(slice, slice + datagram.size()), TurnedAround(datagram));
    EXPECT_EQ(Bytes(slice + datagram.size(), slice + padded.size()), Bytes(padded.size() - datagram.size(), 0xA5));
    const std::vector<hostsim::Event> out = EventsOf(hostsim::EventKind::Passed);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FRAME(out[0].frame, SameAs(padded));
  }
}

// Senders on two adapters at once, while frames of the plug-in's own are
// handed up beside them: every tunnelled packet is copied once and counted
// on its adapter, and every slice comes back.
TEST_F(TunnelTest, ConcurrentTunnelledSendsShareThePoolsSoundly) {
  constexpr int kSenders = 3;
  constexpr int kSends = 200;
  Tunnel(Os::From62);
  hostsim::AddBinding(Binding("eth1", 2, Ip(10, 0, 1, 5)));
  ADAPTER* second = AdapterOf("eth1");
  ASSERT_NE(second, nullptr);
  // Datagrams and echoes go up redirected; the datagrams' record, one on
  // each adapter, is announced once.
  const Bytes frames[] = {Frame(Packet(17, "10.1.2.3", 53)), Echo()};
  const LONG copied = CopiedPacketCount;
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; s++) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kSends; i++) {
        hostsim::Send((i + s) % 2 == 0 ? "eth0" : "eth1", frames[static_cast<size_t>(i / 2) % 2]);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kSends; i++) {
      ADAPTER* adapter = i % 2 == 0 ? adapter_ : second;
      QZPACKET* packet = PluginPacket(adapter, UdpFrame(static_cast<uint8_t>(i)));
      if (packet != nullptr) Indicate(adapter, packet);
      hostsim::Flush();
    }
  });
  for (std::thread& t : threads) t.join();
  hostsim::Flush();
  EXPECT_EQ(adapter_->IndicatedCopies + second->IndicatedCopies, static_cast<ULONG>(kSenders * kSends));
  EXPECT_EQ(adapter_->ProcessedPackets + second->ProcessedPackets, kSenders * kSends);
  // Each tunnelled packet's copy, each own frame, and the two announcements.
  EXPECT_EQ(CopiedPacketCount - copied, kSenders * kSends + kSends + 2);
  EXPECT_TRUE(EventsOf(hostsim::EventKind::Passed).empty());
  EXPECT_EQ(EventsOf(hostsim::EventKind::Up).size(), static_cast<size_t>(kSenders * kSends + kSends + 2));
  EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES));
  EXPECT_EQ(second->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES));
}

}  // namespace
}  // namespace vyraim_test
