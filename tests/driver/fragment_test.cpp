// The fragment table on turned-around copies of the fragments of one UDP
// datagram: 64 bytes (the UDP header and 56 bytes of data) in four pieces of
// 16, from 10.0.0.5:40000 to 10.1.2.3:53. Redirection has rewritten the first
// piece to come from the agent, 172.16.0.1; the later ones come turned
// around, from 10.1.2.3, until reassembly gives them the first's addresses.
#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "classify_fixture.h"
#include "frames/decode.h"
#include "fragment/fragment.h"
#include "packet_checks.h"

namespace vyraim_test {
namespace {

using namespace frames::check;

constexpr size_t kPiece = 16;
constexpr size_t kPieces = 4;
constexpr uint16_t kId = 0x1234;
constexpr uint16_t kStoredUdpSum = 0xABCD;

// The datagram's bytes after the IPv4 header: UDP header, then 0, 1, 2...
Bytes Datagram() {
  Bytes bytes(kPiece * kPieces);
  const uint16_t header[4] = {40000, 53, static_cast<uint16_t>(bytes.size()), kStoredUdpSum};
  for (size_t i = 0; i < 4; i++) {
    bytes[2 * i] = static_cast<uint8_t>(header[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(header[i]);
  }
  for (size_t i = 8; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// Piece Index of datagram Id as an IPv4 fragment from Src to Dst.
Bytes Piece(size_t index, const char* src, const char* dst, uint16_t id = kId) {
  const Bytes datagram = Datagram();
  frames::FrameFields f = WithoutTransport(Packet(17, dst));
  f.ipv4->src = frames::ParseIpv4(src).value_or(frames::Ipv4{});
  f.ipv4->id = id;
  f.ipv4->offset = static_cast<uint16_t>(index * kPiece);
  f.ipv4->moreFragments = index + 1 < kPieces;
  f.payload.assign(datagram.begin() + static_cast<long>(index * kPiece),
                   datagram.begin() + static_cast<long>((index + 1) * kPiece));
  return Frame(f);
}

// What FragmentCheckPacket is given: the first piece as redirection left it,
// a later one as the copy turned it around.
Bytes Copied(size_t index, uint16_t id = kId, const char* dst = "10.1.2.3") {
  return index == 0 ? Piece(0, "172.16.0.1", "10.0.0.5", id) : Piece(index, dst, "10.0.0.5", id);
}

const char* Name(ULONG action) {
  switch (action) {
    case FilterActionQueued: return "queued";
    case FilterActionConsumed: return "consumed";
  }
  return "?";
}

class FragmentTest : public ClassifyTest {
 protected:
  void TearDown() override {
    hostsim::SetObserver({});
    hostsim::SetHold(false);
    hostsim::CompleteHeld();
    ExpectListsWhole();
    Clear();
    ClassifyTest::TearDown();
  }

  // FragmentCheckPacket on a plug-in packet holding Frame, with the send
  // hook's reference on the adapter as the packet path has it.
  ULONG Hold(const Bytes& frame) {
    QZPACKET* copy = PluginPacket(adapter_, frame);
    if (copy == nullptr) {
      ADD_FAILURE() << "no copy";
      return 0xFF;
    }
    ADAPTER* adapter = adapter_;
    AdapterReference(adapter);
    RecursiveLockAcquire(&adapter->Lock);
    PUCHAR slice = static_cast<COALESCE_DESC*>(PacketPluginContext(copy))->Buffer;
    const ULONG action = FragmentCheckPacket(adapter, copy, static_cast<ULONG>(frame.size()), slice + 14);
    RecursiveLockRelease(&adapter->Lock);
    AdapterDereference(adapter);
    return action;
  }

  void Clear() {
    RecursiveLockAcquire(&adapter_->Lock);
    FragmentClearEntries(adapter_);
    RecursiveLockRelease(&adapter_->Lock);
  }

  FRAGMENT* Lookup(uint16_t id, UCHAR protocol = 17) {
    RecursiveLockAcquire(&adapter_->Lock);
    FRAGMENT* fragment = FragmentLookup(adapter_, htons(id), protocol);
    RecursiveLockRelease(&adapter_->Lock);
    return fragment;
  }

  std::vector<FRAGMENT*> Active() const {
    std::vector<FRAGMENT*> out;
    for (FRAGMENT* f = adapter_->FragmentTable.FragmentList; f != nullptr && out.size() <= FRAGMENT_POOL_SIZE;
         f = f->Next) {
      out.push_back(f);
    }
    return out;
  }

  // The offsets held on a record, its chain checked to be linked both ways.
  static std::vector<size_t> Chain(FRAGMENT* fragment) {
    std::vector<size_t> offsets;
    QZPACKET* previous = nullptr;
    for (QZPACKET* p = fragment->Packets; p != nullptr && offsets.size() < 64;
         p = static_cast<QZPACKET*>(HostField<PVOID>(p, QzLayoutNextPacket))) {
      EXPECT_EQ(HostField<PVOID>(p, QzLayoutPrevPacket), previous);
      offsets.push_back((&HostField<USHORT>(p, QzLayoutIpPayloadLength))[1]);
      previous = p;
    }
    return offsets;
  }

  // Every record on exactly one list, the active one linked both ways.
  void ExpectListsWhole() const {
    std::set<const FRAGMENT*> seen;
    const FRAGMENT* previous = nullptr;
    for (const FRAGMENT* f = adapter_->FragmentTable.FragmentList; f != nullptr; f = f->Next) {
      ASSERT_TRUE(seen.insert(f).second) << "active list loops";
      EXPECT_EQ(f->Prev, previous);
      previous = f;
    }
    for (const FRAGMENT* f = adapter_->FragmentTable.FragmentFreeList; f != nullptr; f = f->Next) {
      ASSERT_TRUE(seen.insert(f).second) << "a record on both lists, or the free list loops";
      EXPECT_EQ(f->Prev, nullptr);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(FRAGMENT_POOL_SIZE));
  }

  static std::vector<Bytes> Up() {
    std::vector<Bytes> frames;
    for (const hostsim::Event& e : EventsOf(hostsim::EventKind::Up)) frames.push_back(e.frame);
    return frames;
  }

  // The four pieces handed up in offset order, all from the agent's address
  // with right header checksums, the first's UDP checksum 0, the data whole
  // (the ports as redirection wrote them).
  static void ExpectDatagramUp(const std::vector<Bytes>& up, uint16_t sport = 40000, uint16_t dport = 53) {
    const char* src = "172.16.0.1";
    ASSERT_EQ(up.size(), kPieces);
    Bytes data;
    for (size_t i = 0; i < kPieces; i++) {
      SCOPED_TRACE(i);
      EXPECT_FRAME(up[i], Ipv4(Src(src), Dst("10.0.0.5"), Id(kId), FragmentOffset(i * kPiece),
                               MoreFragments(i + 1 < kPieces)),
                   ChecksumsValid());
      data.insert(data.end(), up[i].begin() + 34, up[i].end());
    }
    Bytes want = Datagram();
    want[0] = static_cast<uint8_t>(sport >> 8);
    want[1] = static_cast<uint8_t>(sport);
    want[2] = static_cast<uint8_t>(dport >> 8);
    want[3] = static_cast<uint8_t>(dport);
    want[6] = want[7] = 0;
    EXPECT_EQ(data, want);
  }

  static void AdvanceSeconds(int64_t seconds) { km::ClockAdvance(seconds * km::kTicksPerSecond); }

  ULONG FreeDescriptors() const { return adapter_->CoalesceFreeQueue.Count; }
};

// ---------------------------------------------------------------------------
// Collecting and handing up
// ---------------------------------------------------------------------------

// Whatever the order of arrival, each piece is held until the last one
// closes the gap, and the chain stays in offset order, linked both ways.
TEST_F(FragmentTest, PiecesInAnyOrderAreHandedUpTogetherInOffsetOrder) {
  struct Case {
    const char* why;
    std::vector<size_t> order;
  } cases[] = {
      {"in order", {0, 1, 2, 3}},
      {"the last before the middle ones", {0, 3, 1, 2}},
      {"a middle one after a later one", {0, 2, 1, 3}},
      // A later piece may start the record; the last one still counts.
      {"backwards", {3, 2, 1, 0}},
      {"the first one last", {2, 3, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    hostsim::ClearEvents();
    std::vector<size_t> held;
    for (size_t n = 0; n < c.order.size(); n++) {
      const bool last = n + 1 == c.order.size();
      EXPECT_STREQ(Name(Hold(Copied(c.order[n]))), Name(last ? FilterActionConsumed : FilterActionQueued)) << n;
      if (last) break;
      held.push_back(c.order[n] * kPiece);
      std::sort(held.begin(), held.end());
      FRAGMENT* record = Lookup(kId);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(Chain(record), held);
      EXPECT_TRUE(Up().empty());
    }
    EXPECT_EQ(Lookup(kId), nullptr) << "the completed record is free";
    ExpectDatagramUp(Up());
    hostsim::Flush();
    EXPECT_EQ(FreeDescriptors(), static_cast<ULONG>(COALESCE_SLICES));
  }
  EXPECT_EQ(adapter_->IndicatedCopies, 5u * kPieces);
}

// A piece held twice makes the expected offset skip: the datagram never
// completes and goes with its record when it is two seconds old, the timer
// run at t + 1 leaving it.
TEST_F(FragmentTest, DuplicatesNeverCompleteAndAgeOutAtTwoSeconds) {
  const LONG calls = FragmentRemovePacketsCalls;
  for (size_t index : {0, 1, 1, 2, 3}) EXPECT_STREQ(Name(Hold(Copied(index))), "queued");
  FRAGMENT* record = Lookup(kId);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Chain(record), (std::vector<size_t>{0, 16, 16, 32, 48}));
  EXPECT_EQ(record->Flags, static_cast<ULONG>(FRAGMENT_FIRST_HELD | FRAGMENT_LAST_HELD));
  EXPECT_EQ(record->Created, SecondsClock());
  AdvanceSeconds(1);
  EXPECT_EQ(Lookup(kId), record);
  EXPECT_STREQ(Name(Hold(Copied(2))), "queued") << "arrivals do not refresh it";
  AdvanceSeconds(1);
  EXPECT_EQ(Lookup(kId), nullptr);
  EXPECT_TRUE(Up().empty());
  EXPECT_EQ(FragmentRemovePacketsCalls - calls, 1);
  EXPECT_EQ(FreeDescriptors(), static_cast<ULONG>(COALESCE_SLICES));
}

// The record is known by identification and protocol alone: a piece of
// another datagram with the same ones joins it and leaves with the first
// piece's addresses.
TEST_F(FragmentTest, SameIdentificationAndProtocolShareOneRecord) {
  EXPECT_STREQ(Name(Hold(Copied(0))), "queued");
  EXPECT_STREQ(Name(Hold(Copied(1, kId, "10.9.9.9"))), "queued");
  frames::FrameFields tcp = WithoutTransport(Packet(6, "10.0.0.5"));
  tcp.ipv4->id = kId;
  tcp.ipv4->offset = 32;
  tcp.payload = Bytes(16, 0);
  EXPECT_STREQ(Name(Hold(Frame(tcp))), "queued");
  EXPECT_EQ(Active().size(), 2u) << "another protocol, another record";
  EXPECT_EQ(Chain(Lookup(kId)), (std::vector<size_t>{0, 16}));
  EXPECT_STREQ(Name(Hold(Copied(2))), "queued");
  EXPECT_STREQ(Name(Hold(Copied(3))), "consumed");
  ExpectDatagramUp(Up());
  EXPECT_NE(Lookup(kId, 6), nullptr);
}

// The list is kept in order of the stored identification bytes read little
// endian; eviction takes the oldest record, the later one in that order when
// several are as old, and releases what it holds.
TEST_F(FragmentTest, A257thDatagramEvictsTheOldestRecord) {
  struct Case {
    const char* why;
    uint16_t olderId;  // created a second before the others; 0: none
    uint16_t evicted;
  } cases[] = {
      {"one record older than the rest", 200, 200},
      // Ids 1..256 stored big endian: 255 (bytes 00 FF) sorts last.
      {"all as old: the last in list order", 0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.olderId != 0) {
      Hold(Copied(0, c.olderId));
      AdvanceSeconds(1);
    }
    for (uint16_t id = 1; id <= FRAGMENT_POOL_SIZE; id++) {
      if (id != c.olderId) {
        EXPECT_STREQ(Name(Hold(Copied(0, id))), "queued");
      }
    }
    std::vector<FRAGMENT*> active = Active();
    ASSERT_EQ(active.size(), static_cast<size_t>(FRAGMENT_POOL_SIZE));
    for (size_t i = 1; i < active.size(); i++) {
      const uint8_t* a = reinterpret_cast<const uint8_t*>(&active[i - 1]->Id);
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&active[i]->Id);
      EXPECT_LT(a[0] | a[1] << 8, b[0] | b[1] << 8);
    }
    EXPECT_EQ(FreeDescriptors(), COALESCE_SLICES - FRAGMENT_POOL_SIZE);
    EXPECT_STREQ(Name(Hold(Copied(1, 1000))), "queued");
    EXPECT_EQ(Lookup(c.evicted), nullptr);
    EXPECT_NE(Lookup(1000), nullptr);
    EXPECT_EQ(Active().size(), static_cast<size_t>(FRAGMENT_POOL_SIZE));
    EXPECT_EQ(FreeDescriptors(), COALESCE_SLICES - FRAGMENT_POOL_SIZE) << "the evicted piece is back";
    Clear();
    EXPECT_EQ(FreeDescriptors(), static_cast<ULONG>(COALESCE_SLICES));
    EXPECT_TRUE(Active().empty());
  }
}

// ---------------------------------------------------------------------------
// While the Lock is out
// ---------------------------------------------------------------------------

// Held fragments are released whenever their record goes, indications
// outstanding or not: nothing is lost.
TEST_F(FragmentTest, ARemovalWithIndicationsOutstandingGivesEveryDescriptorBack) {
  hostsim::SetHold(true);
  for (size_t index = 0; index < kPieces; index++) Hold(Copied(index));
  ASSERT_EQ(Up().size(), kPieces);
  ASSERT_EQ(adapter_->OutstandingPackets, static_cast<LONG>(kPieces));
  const LONG calls = FragmentRemovePacketsCalls;
  const LONG skipped = FragmentRemovePacketsSkipped;
  struct Case {
    const char* why;
    std::function<void()> remove;
  } cases[] = {
      {"aged", [] { AdvanceSeconds(2); }},
      {"cleared", [this] { Clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Hold(Copied(0, 7));
    Hold(Copied(2, 7));
    Hold(Copied(1, 8));
    ASSERT_EQ(FreeDescriptors(), COALESCE_SLICES - kPieces - 3);
    c.remove();
    EXPECT_TRUE(Active().empty());
    EXPECT_EQ(FreeDescriptors(), COALESCE_SLICES - kPieces) << "all but the indicated ones";
  }
  EXPECT_EQ(FragmentRemovePacketsCalls - calls, 4);
  EXPECT_EQ(FragmentRemovePacketsSkipped, skipped);
  EXPECT_EQ(hostsim::CompleteHeld(), kPieces);
  EXPECT_EQ(FreeDescriptors(), static_cast<ULONG>(COALESCE_SLICES));
}

// While the completed datagram goes up, the Lock is out: ageing that runs
// then removes the other records (their pieces released) but cannot reach
// the chain being handed up, and a new datagram may take the freed record.
TEST_F(FragmentTest, AgeingAndNewDatagramsDuringTheHandingUpTouchNeitherTheChainNorItsRecord) {
  for (size_t index = 0; index < kPieces - 1; index++) Hold(Copied(index));
  Hold(Copied(1, 7));
  FRAGMENT* completing = Lookup(kId);
  int seen = 0;
  hostsim::SetObserver([&](const hostsim::Event& e) {
    if (e.kind != hostsim::EventKind::Up || seen++ != 0) return;
    EXPECT_FALSE(RecursiveLockHeld(&adapter_->Lock)) << "the Lock is out during an indication";
    EXPECT_EQ(Lookup(kId), nullptr) << "the record left the table first";
    EXPECT_STREQ(Name(Hold(Copied(0, 9))), "queued");
    AdvanceSeconds(1);
    EXPECT_EQ(Lookup(7), nullptr) << "aged meanwhile";
  });
  AdvanceSeconds(1);
  EXPECT_STREQ(Name(Hold(Copied(3))), "consumed");
  hostsim::SetObserver({});
  EXPECT_EQ(seen, static_cast<int>(kPieces));
  ExpectDatagramUp(Up());
  FRAGMENT* newest = Lookup(9);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest, completing) << "the freed record was taken again and left alone";
  EXPECT_EQ(Chain(newest), std::vector<size_t>{0});
  hostsim::Flush();
  EXPECT_EQ(FreeDescriptors(), COALESCE_SLICES - 1u);
}

// Datagrams collected on two threads, pieces out of order, while a third
// runs the timer and clears the table under them: every piece is handed up
// or given back, and the lists stay whole.
TEST_F(FragmentTest, CollectingWhileAnotherThreadAgesAndClearsLosesNothing) {
  std::atomic<bool> stop{false};
  auto collect = [this](uint16_t base) {
    for (int round = 0; round < 120; round++) {
      for (size_t index : {2, 0, 3, 1}) Hold(Copied(index, static_cast<uint16_t>(base + round % 40)));
    }
  };
  std::thread first(collect, 1000);
  std::thread second(collect, 2000);
  std::thread ager([&] {
    while (!stop.load()) {
      AdvanceSeconds(1);
      Clear();
    }
  });
  first.join();
  second.join();
  stop = true;
  ager.join();
  hostsim::Flush();
  ExpectListsWhole();
  Clear();
  EXPECT_EQ(FreeDescriptors(), static_cast<ULONG>(COALESCE_SLICES));
  EXPECT_EQ(hostsim::GetStats().handedOver, 0u);
}

// Not to be had while records are only ever active or free; should no record
// be had all the same, the piece is given back rather than lost.
TEST_F(FragmentTest, WithoutARecordThePieceIsGivenBack) {
  FRAGMENT* free = adapter_->FragmentTable.FragmentFreeList;
  adapter_->FragmentTable.FragmentFreeList = nullptr;
  const ULONG rejected = adapter_->RejectedCopies;
  km::DebugClear();
  EXPECT_STREQ(Name(Hold(Copied(1))), "consumed");
  adapter_->FragmentTable.FragmentFreeList = free;
  const std::vector<std::string> lines = km::DebugRecords();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("pOldFragment != NULL \\(fragment\\.cpp, [0-9]+\\) \n")));
  EXPECT_EQ(lines[1], "FragmentAddEntry: Failed to add new entry\n");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("pFragment != NULL \\(fragment\\.cpp, [0-9]+\\) \n")));
  EXPECT_EQ(adapter_->RejectedCopies - rejected, 1u);
  EXPECT_EQ(FreeDescriptors(), static_cast<ULONG>(COALESCE_SLICES));
}

TEST_F(FragmentTest, TracesNameEachStep) {
  SetDebugFlags(DBG_FRAGMENT);
  km::DebugClear();
  Hold(Copied(0));
  Hold(Copied(1));
  Hold(Copied(2));
  Hold(Copied(3));
  AdvanceSeconds(2);
  Clear();
  SetDebugFlags(0);
  const std::vector<std::string> want = {
      "==>FragmentCheckPacket\n", "==>FragmentAddEntry\n", "<==FragmentAddEntry\n",
      "==>FragmentCheckPacket\n", "<==FragmentCheckPacket\n",
      "==>FragmentCheckPacket\n", "<==FragmentCheckPacket\n",
      "==>FragmentCheckPacket\n", "==>FragmentReassemble\n", "==>FragmentRecomputeChecksum\n",
      "<==FragmentRecomputeChecksum\n", "==>FragmentRemoveEntry\n", "<==FragmentRemoveEntry\n",
      "<==FragmentReassemble\n",
      "==>FragmentClearEntries\n", "<==FragmentClearEntries\n",
  };
  EXPECT_EQ(km::DebugRecords(), want);
}

// ---------------------------------------------------------------------------
// Through the send hook
// ---------------------------------------------------------------------------

// A later fragment to a tunnelled destination is tunnelled by its row and
// held; once its datagram is in collection, its other later fragments are
// tunnelled whatever the rows say, and others pass.
TEST_F(FragmentTest, LaterFragmentsFromTheSendHookAreHeldWhileTheirDatagramIsCollected) {
  SetTable({Row(Addr("10.0.0.0"), Addr("255.0.0.0"), 17, 53, SubnetFlagPort)});
  SetDebugFlags(DBG_CLASSIFY);
  struct Case {
    const char* why;
    Bytes frame;
    bool consumed;
    bool inCollection;
  } cases[] = {
      {"to the tunnelled subnet", Piece(1, "10.0.0.5", "10.1.2.3"), true, false},
      {"same datagram elsewhere", Piece(2, "10.0.0.5", "11.0.0.1"), true, true},
      {"another datagram elsewhere", Piece(2, "10.0.0.5", "11.0.0.1", 99), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    km::DebugClear();
    EXPECT_EQ(hostsim::Send("eth0", c.frame).consumed, c.consumed);
    EXPECT_EQ(Printed("Fragment process\n"), c.inCollection);
  }
  SetDebugFlags(0);
  FRAGMENT* record = Lookup(kId);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(Chain(record), (std::vector<size_t>{16, 32}));
  EXPECT_EQ(FreeDescriptors(), COALESCE_SLICES - 2u);
  EXPECT_EQ(EventsOf(hostsim::EventKind::Passed).size(), 1u);
  EXPECT_TRUE(Up().empty());
}

// A datagram in four fragments that the stack sends to a tunnelled
// destination: the first is redirected to the proxy and waits, the later
// ones join it in any order, and the four go up together in offset order,
// from the agent's address to the proxy's port.
TEST_F(FragmentTest, AFragmentedDatagramFromTheSendHookGoesUpRedirectedInOffsetOrder) {
  SetTable({Row(Addr("10.0.0.0"), Addr("255.0.0.0"), 17, 53, SubnetFlagPort)});
  for (size_t index : {0, 2, 3, 1}) {
    EXPECT_TRUE(hostsim::Send("eth0", Piece(index, "10.0.0.5", "10.1.2.3")).consumed) << index;
  }
  std::vector<Bytes> up;
  for (const Bytes& frame : Up()) {
    if (frames::Decode(frame).ipv4.has_value() && frames::Decode(frame).ipv4->id == kId) up.push_back(frame);
  }
  ExpectDatagramUp(up, FILTER_FIRST_HANDLE, kFilterPort);
  EXPECT_TRUE(Active().empty());
  EXPECT_TRUE(EventsOf(hostsim::EventKind::Passed).empty());
}

}  // namespace
}  // namespace vyraim_test
