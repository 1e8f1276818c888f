#include <map>
#include <numeric>
#include <string>

#include "fake_plugin.h"

namespace hosttest {
namespace {

class HostPackets : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(plug.Register(), STATUS_SUCCESS);
  }

  // TotalLength always equals the sum of the chain, read as a plug-in does.
  void ExpectConsistent(QZPACKET* p) {
    std::vector<ULONG> lengths = plug.Lengths(p);
    EXPECT_EQ(plug.Total(p), std::accumulate(lengths.begin(), lengths.end(), 0u));
  }
};

const QZ_LAYOUT_INDEX kPluginFields[] = {
    QzLayoutNextPacket,        QzLayoutPrevPacket,    QzLayoutIpHeader,
    QzLayoutCompletionContext, QzLayoutPluginContext, QzLayoutOriginalPacket,
};

TEST_F(HostPackets, CopyKeepsTheMacHeaderAloneOnlyWhenTheSourceDid) {
  struct Case {
    std::vector<size_t> source;
    std::vector<ULONG> copy;
  };
  const Case cases[] = {
      {{14, 20, 6}, {14, 26}},
      {{14}, {14}},
      {{10, 30}, {40}},
      {{20, 14}, {34}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> pieces;
    uint8_t seed = 1;
    for (size_t size : c.source) {
      pieces.push_back(FrameOf(size, seed));
      seed = static_cast<uint8_t>(seed + size);
    }
    QZPACKET* p = plug.MakePacket(pieces);
    for (QZ_LAYOUT_INDEX field : kPluginFields) plug.Field<PVOID>(p, field) = p;
    plug.Field<ULONG>(p, QzLayoutPacketInfo) = 0x5150;

    QZPACKET* copy = nullptr;
    ASSERT_EQ(plug.CopyPacket(p, &copy), QZ_STATUS_SUCCESS);
    EXPECT_EQ(plug.Lengths(copy), c.copy);
    EXPECT_EQ(plug.BytesOf(copy), plug.BytesOf(p));
    ExpectConsistent(copy);
    for (QZ_LAYOUT_INDEX field : kPluginFields) EXPECT_EQ(plug.Field<PVOID>(copy, field), nullptr);
    EXPECT_EQ(plug.Field<ULONG>(copy, QzLayoutPacketInfo), 0x5150u);

    plug.FreeOwned(p);
    EXPECT_EQ(plug.FreePacket(copy), QZ_STATUS_SUCCESS);
  }
  ExpectClean();
}

TEST_F(HostPackets, CopyBytesOutliveItsBufferDescriptors) {
  Bytes frame = FrameOf(60, 7);
  QZPACKET* p = plug.MakePacket({Bytes(frame.begin(), frame.begin() + 14),
                                 Bytes(frame.begin() + 14, frame.end())});
  QZPACKET* copy = nullptr;
  ASSERT_EQ(plug.CopyPacket(p, &copy), QZ_STATUS_SUCCESS);
  plug.FreeOwned(p);

  // Replace the copy's header descriptor with one over the same bytes.
  QZFRAGMENT* header = plug.First(copy);
  PUCHAR bytes = plug.Data(header);
  ASSERT_EQ(plug.Unchain(header, copy), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.Total(copy), 46u);
  ASSERT_EQ(plug.FreeBuffer(header), QZ_STATUS_SUCCESS);
  QZFRAGMENT* replacement = nullptr;
  ASSERT_EQ(plug.AllocateBuffer(bytes, 14, &replacement), QZ_STATUS_SUCCESS);
  ASSERT_EQ(plug.AddHead(copy, replacement), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.BytesOf(copy), frame);
  ExpectConsistent(copy);

  EXPECT_EQ(plug.FreePacket(copy), QZ_STATUS_SUCCESS);
  ExpectClean();
}

TEST_F(HostPackets, ChainOperationsKeepTheTotalLength) {
  UCHAR area[100] = {};
  QZFRAGMENT* a = nullptr;
  QZFRAGMENT* b = nullptr;
  QZFRAGMENT* c = nullptr;
  ASSERT_EQ(plug.AllocateBuffer(area, 10, &a), QZ_STATUS_SUCCESS);
  ASSERT_EQ(plug.AllocateBuffer(area + 10, 20, &b), QZ_STATUS_SUCCESS);
  ASSERT_EQ(plug.AllocateBuffer(area + 30, 30, &c), QZ_STATUS_SUCCESS);
  QZPACKET* p = nullptr;
  ASSERT_EQ(plug.AllocatePacket(&p), QZ_STATUS_SUCCESS);
  for (QZFRAGMENT* x : {c, b, a}) {
    ASSERT_EQ(plug.AddHead(p, x), QZ_STATUS_SUCCESS);
    ExpectConsistent(p);
  }
  EXPECT_EQ(plug.Lengths(p), (std::vector<ULONG>{10, 20, 30}));

  // The walk through the table matches the one through the offsets.
  ULONG total = 0;
  QZFRAGMENT* walk = nullptr;
  ASSERT_EQ(plug.QueryPacket(p, &total, &walk), QZ_STATUS_SUCCESS);
  EXPECT_EQ(total, 60u);
  std::vector<QZFRAGMENT*> walked;
  while (walk) {
    walked.push_back(walk);
    ASSERT_EQ(plug.GetNextBuffer(&walk), QZ_STATUS_SUCCESS);
  }
  EXPECT_EQ(walked, (std::vector<QZFRAGMENT*>{a, b, c}));

  ASSERT_EQ(plug.Unchain(b, p), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.Lengths(p), (std::vector<ULONG>{10, 30}));
  ExpectConsistent(p);
  // A plug-in may grow a buffer over its own larger area.
  ASSERT_EQ(plug.Adjust(a, 50, p), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.Total(p), 80u);
  ASSERT_EQ(plug.Adjust(b, 5, nullptr), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.Total(p), 80u);
  ASSERT_EQ(plug.Unchain(c, p), QZ_STATUS_SUCCESS);
  ASSERT_EQ(plug.Unchain(a, p), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.Total(p), 0u);
  EXPECT_EQ(plug.First(p), nullptr);

  for (QZFRAGMENT* x : {a, b, c}) EXPECT_EQ(plug.FreeBuffer(x), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.FreePacket(p), QZ_STATUS_SUCCESS);
  ExpectClean();
}

TEST_F(HostPackets, NewPacketIsEmptyAndZeroed) {
  QZPACKET* p = nullptr;
  QZPACKET* q = nullptr;
  ASSERT_EQ(plug.AllocatePacket(&p), QZ_STATUS_SUCCESS);
  ASSERT_EQ(plug.AllocatePacket(&q), QZ_STATUS_SUCCESS);
  for (QZ_LAYOUT_INDEX field : kPluginFields) EXPECT_EQ(plug.Field<PVOID>(p, field), nullptr);
  EXPECT_EQ(plug.Field<ULONG>(p, QzLayoutIpPayloadLength), 0u);
  EXPECT_EQ(plug.Field<USHORT>(p, QzLayoutIpHeaderLength), 0u);

  QZFRAGMENT* first = reinterpret_cast<QZFRAGMENT*>(p);  // must be overwritten
  EXPECT_EQ(plug.GetFirstBuffer(p, &first), QZ_STATUS_FAILURE);
  EXPECT_EQ(first, nullptr);
  ULONG total = 99;
  first = reinterpret_cast<QZFRAGMENT*>(p);
  EXPECT_EQ(plug.QueryPacket(p, &total, &first), QZ_STATUS_FAILURE);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(first, nullptr);

  plug.Field<ULONG>(p, QzLayoutPacketInfo) = 0x77;
  ASSERT_EQ(plug.CopyInfo(p, q), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.Field<ULONG>(q, QzLayoutPacketInfo), 0x77u);

  EXPECT_EQ(plug.FreePacket(p), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.FreePacket(q), QZ_STATUS_SUCCESS);
  ExpectClean();
}

TEST_F(HostPackets, CopiedBufferOwnsItsBytes) {
  UCHAR area[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  QZFRAGMENT* b = nullptr;
  ASSERT_EQ(plug.AllocateBuffer(area, sizeof area, &b), QZ_STATUS_SUCCESS);
  QZFRAGMENT* copy = nullptr;
  ASSERT_EQ(plug.CopyFragment(b, &copy), QZ_STATUS_SUCCESS);
  std::memset(area, 0, sizeof area);
  EXPECT_EQ(plug.BytesOf(copy), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(plug.Next(copy), nullptr);
  EXPECT_EQ(plug.FreeBuffer(b), QZ_STATUS_SUCCESS);
  EXPECT_EQ(plug.FreeBuffer(copy), QZ_STATUS_SUCCESS);
  ExpectClean();
}

TEST_F(HostPackets, AllocatedMemoryIsUnclearedAndInTheLedger) {
  PVOID memory = nullptr;
  ASSERT_EQ(plug.AllocateMemory(32, &memory), QZ_STATUS_SUCCESS);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + 32),
            Bytes(32, 0xA5));
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Host), 1u);
  EXPECT_EQ(hostsim::GetStats().memoryBlocks, 1u);
  EXPECT_EQ(plug.FreeMemory(memory), QZ_STATUS_SUCCESS);
  EXPECT_TRUE(km::LedgerFaults().empty());
  ExpectClean();
}

// Each misuse is refused and recorded once; the host stays usable.
// The host's descriptors come from a reserve: steady churn reuses the same
// few thousand, and a freed one is handed out again only after the
// quarantine's 4096 later frees, so that a stale pointer still reads as
// freed until then.
TEST_F(HostPackets, FreedDescriptorsComeBackOnlyAfterTheQuarantine) {
  constexpr size_t kQuarantine = 4096;
  std::map<void*, size_t> lastFreed;  // descriptor -> free number
  size_t frees = 0;
  size_t soonest = SIZE_MAX;  // fewest frees between a free and a reuse
  auto taken = [&](void* object) {
    auto it = lastFreed.find(object);
    if (it != lastFreed.end()) soonest = std::min(soonest, frees - it->second);
  };
  UCHAR byte = 0;
  for (int round = 0; round < 3 * static_cast<int>(kQuarantine); round++) {
    QZPACKET* p = nullptr;
    QZFRAGMENT* b = nullptr;
    ASSERT_EQ(plug.AllocatePacket(&p), QZ_STATUS_SUCCESS);
    ASSERT_EQ(plug.AllocateBuffer(&byte, 1, &b), QZ_STATUS_SUCCESS);
    taken(p);
    taken(b);
    ASSERT_EQ(plug.FreePacket(p), QZ_STATUS_SUCCESS);
    lastFreed[p] = ++frees;
    ASSERT_EQ(plug.FreeBuffer(b), QZ_STATUS_SUCCESS);
    lastFreed[b] = ++frees;
  }
  EXPECT_NE(soonest, SIZE_MAX) << "nothing was ever reused";
  // Packets and buffers have a quarantine each, and alternate here.
  EXPECT_GE(soonest, 2 * kQuarantine);
  EXPECT_LE(lastFreed.size(), 2 * (kQuarantine + 1));
  EXPECT_TRUE(hostsim::Faults().empty());
  ExpectClean();
}

TEST_F(HostPackets, MisuseIsRefusedAndRecorded) {
  struct Case {
    const char* what;
    std::function<QZ_STATUS()> misuse;
    const char* fault;
  };
  UCHAR local[64] = {};
  auto chained = [&] { return plug.MakePacket({FrameOf(8)}); };
  const Case cases[] = {
      {"free a chained buffer", [&] { return plug.FreeBuffer(plug.First(chained())); },
       "still chained"},
      {"unchain from the wrong packet",
       [&] {
         QZPACKET* other = plug.MakePacket({});
         return plug.Unchain(plug.First(chained()), other);
       },
       "not in the chain"},
      {"chain a buffer twice",
       [&] {
         QZPACKET* other = plug.MakePacket({});
         return plug.AddHead(other, plug.First(chained()));
       },
       "already chained"},
      {"adjust through the wrong packet",
       [&] { return plug.Adjust(plug.First(chained()), 4, plug.MakePacket({})); },
       "chained in packet"},
      {"free a packet twice",
       [&] {
         QZPACKET* p = plug.MakePacket({});
         plug.FreePacket(p);
         return plug.FreePacket(p);
       },
       "was freed"},
      {"walk a freed buffer",
       [&] {
         QZFRAGMENT* b = plug.MakeBuffer(FrameOf(4));
         plug.FreeBuffer(b);
         return plug.GetNextBuffer(&b);
       },
       "was freed"},
      {"query something that is no packet",
       [&] { return plug.QueryPacket(reinterpret_cast<QZPACKET*>(local), nullptr, nullptr); },
       "unknown packet"},
      {"copy something that is no buffer",
       [&] {
         QZFRAGMENT* copy = nullptr;
         return plug.CopyFragment(reinterpret_cast<QZFRAGMENT*>(local), &copy);
       },
       "unknown buffer"},
      {"free memory the host never gave", [&] { return plug.FreeMemory(local); }, "unknown block"},
  };
  for (const Case& c : cases) {
    size_t before = hostsim::Faults().size();
    EXPECT_EQ(c.misuse(), QZ_STATUS_INVALID_PARAMETER) << c.what;
    std::vector<std::string> faults = hostsim::Faults();
    ASSERT_EQ(faults.size(), before + 1) << c.what;
    EXPECT_NE(faults.back().find(c.fault), std::string::npos) << c.what << ": " << faults.back();
  }
  // Refused operations changed nothing: every packet still adds up.
  QZPACKET* p = chained();
  ASSERT_EQ(plug.FreeBuffer(plug.First(p)), QZ_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(plug.Lengths(p), (std::vector<ULONG>{8}));
  ExpectConsistent(p);
  EXPECT_EQ(std::memcmp(local, Bytes(64, 0).data(), sizeof local), 0);

  hostsim::Reset();
  hostsim::Stats stats = hostsim::GetStats();
  EXPECT_EQ(stats.packetsAlive + stats.buffersAlive + stats.memoryBlocks, 0u);
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Host), 0u);
}

// A byte written past AddressSanitizer's poison, as a stray store into a
// freed descriptor would be in a build without it.
__attribute__((no_sanitize_address, noinline)) void Scribble(void* at) { *static_cast<volatile UCHAR*>(at) = 1; }

// The drain gives the quarantine back at once; a freed descriptor written
// meanwhile is a fault, a clean one none, and its pointer stays refused.
TEST_F(HostPackets, DrainFindsWritesAfterFree) {
  QZPACKET* clean = plug.MakePacket({FrameOf(8)});
  QZPACKET* written = plug.MakePacket({});
  ASSERT_EQ(plug.FreePacket(clean), QZ_STATUS_SUCCESS);
  ASSERT_EQ(plug.FreePacket(written), QZ_STATUS_SUCCESS);
  Scribble(reinterpret_cast<UCHAR*>(written) + 8);
  const size_t before = hostsim::Faults().size();
  hostsim::DrainFreed();
  std::vector<std::string> faults = hostsim::Faults();
  ASSERT_EQ(faults.size(), before + 1);
  EXPECT_NE(faults.back().find("was written after it was freed (byte 8)"), std::string::npos) << faults.back();
  EXPECT_EQ(plug.FreePacket(clean), QZ_STATUS_INVALID_PARAMETER);
  EXPECT_NE(hostsim::Faults().back().find("unknown packet"), std::string::npos);
  hostsim::Stats stats = hostsim::GetStats();
  EXPECT_EQ(stats.packetsAlive + stats.buffersAlive, 0u);
}

}  // namespace
}  // namespace hosttest
