// The merge of a connection's saved TCP options into a segment's options,
// alone and inside the packet copy.
#include <random>

#include "copy_fixture.h"
#include "packet_checks.h"
#include "proto_mini/tcp_options.h"

namespace vyraim_test {
namespace {

using namespace frames::check;

// Options by name: kind, length, data.
const Bytes kMss1460 = {2, 4, 0x05, 0xB4};
const Bytes kMss1400 = {2, 4, 0x05, 0x78};
const Bytes kWscale7 = {3, 3, 7};
const Bytes kWscale2 = {3, 3, 2};
const Bytes kSackOk = {4, 2};
const Bytes kTimestamps = {8, 10, 1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kNop = {1};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An option of an unassigned kind filling Length bytes.
Bytes Filler(uint8_t kind, uint8_t length) {
  Bytes option(length, 0xEE);
  option[0] = kind;
  option[1] = length;
  return option;
}

class OptionsTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    SetDebugFlags(0);
  }
};

// Each row is merged twice: measuring, which writes nothing outside its
// work area, and copying, which writes the padded result over the target
// and nothing past it. Target and source sit in buffers of their exact
// size, so that a read past either shows under the address sanitizer.
TEST_F(OptionsTest, MergesWriteTheSourceOverTheTargetOrAppendItAndPad) {
  struct Case {
    const char* why;
    Bytes target, source, merged;
    const char* line;  // printed whatever the debug flags, or none
  } cases[] = {
      {"MSS and window scale overwrite the target's; its NOPs go; 9 bytes padded 1, 1, 0",
       Cat({kMss1460, kNop, kWscale7, kNop, kNop, kSackOk}), Cat({kMss1400, kWscale2}),
       Cat({kMss1400, kWscale2, kSackOk, {1, 1, 0}}), nullptr},
      {"a kind the target lacks is appended after its options", kMss1460, kTimestamps,
       Cat({kMss1460, kTimestamps, {1, 0}}), nullptr},
      {"a merge that would pass 40 bytes stops at that option; what came before stays",
       Cat({Filler(30, 30), kMss1460}), Cat({kWscale7, kSackOk, kTimestamps, kMss1400}),
       Cat({Filler(30, 30), kMss1460, kWscale7, kSackOk, {0}}),
       "ReplaceOptions: Combined options size exceeds 40 bytes. Skipping."},
      {"a target of padding only takes the source, padded", {1, 1, 0, 0}, Cat({kMss1400, kWscale2}),
       Cat({kMss1400, kWscale2, {0}}), "ReplaceOptions: iTargetLength not between 1 and 40 0"},
      {"an empty target takes the source, padded", {}, kSackOk, Cat({kSackOk, {1, 0}}),
       "ReplaceOptions: iTargetLength not between 1 and 40 0"},
      {"a zero length byte keeps the kind alone and says so", Cat({kMss1460, {5, 0}}), kWscale7,
       Cat({kMss1460, {5}, kWscale7}), "ReplaceOptions: Option 5 has length zero. Skipping."},
      {"a target option running past its bytes is dropped with what follows", Cat({kMss1460, {8, 10, 1, 2}}),
       kWscale7, Cat({kMss1460, kWscale7, {0}}), nullptr},
      {"a kind as the target's last byte has no length: dropped", Cat({kMss1460, {3}}), kSackOk,
       Cat({kMss1460, kSackOk, {1, 0}}), nullptr},
      {"a source option running past its bytes is not merged, nor what follows",
       Cat({kMss1460, kWscale7}), Cat({kWscale2, {2, 6, 1, 1}}), Cat({kMss1460, kWscale2, {0}}), nullptr},
      {"a zero length byte in the source is skipped a byte at a time", Cat({kMss1460, kWscale7}),
       Cat({{5, 0}, kWscale2}), Cat({kMss1460, kWscale2, {0}}), nullptr},
      {"no source options keep the compacted target", Cat({kNop, kMss1460}), {}, kMss1460,
       "ReplaceOptions: iSourceLength not between 1 and 40 0"},
      {"a source longer than 40 bytes keeps the compacted target", kMss1460, Bytes(41, 1), kMss1460,
       "ReplaceOptions: iSourceLength not between 1 and 40 41"},
      {"no bytes at all merge to none", {}, {}, {}, "ReplaceOptions: iTargetLength not between 1 and 40 0"},
      {"neither a target nor a source of options leaves none", {0}, Bytes(41, 1), {},
       "ReplaceOptions: iSourceLength not between 1 and 40 41"},
      // Overwriting would spill into the next option or leave a stray byte.
      {"a same-kind option of another length takes the old one's place", Cat({kMss1460, kWscale7}),
       {2, 6, 9, 9, 9, 9}, Cat({{2, 6, 9, 9, 9, 9}, kWscale7, {1, 1, 0}}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    km::DebugClear();
    const Bytes source = c.source;
    Bytes target = c.target;
    EXPECT_EQ(ReplaceOptions(target.data(), static_cast<ULONG>(target.size()), source.data(),
                             static_cast<ULONG>(source.size()), FALSE),
              c.merged.size());
    EXPECT_EQ(target, c.target);  // measuring writes nothing
    if (c.line != nullptr) {
      EXPECT_TRUE(Printed(c.line)) << c.line;
    }

    Bytes room(48, 0xA5);
    std::copy(c.target.begin(), c.target.end(), room.begin());
    const Bytes before = room;
    EXPECT_EQ(ReplaceOptions(room.data(), static_cast<ULONG>(c.target.size()), source.data(),
                             static_cast<ULONG>(source.size()), TRUE),
              c.merged.size());
    EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<long>(c.merged.size())), c.merged);
    EXPECT_EQ(Bytes(room.begin() + static_cast<long>(c.merged.size()), room.end()),
              Bytes(before.begin() + static_cast<long>(c.merged.size()), before.end()));
  }
}

// The traces of debug bit 0x2, and nothing without it.
TEST_F(OptionsTest, TracesTheMergeUnderDebugBit2) {
  const Bytes source = Cat({kMss1400, kWscale2});
  Bytes target = Cat({kMss1460, kNop, kWscale7, kNop, kNop, kSackOk});
  SetDebugFlags(DBG_WARN);
  ReplaceOptions(target.data(), 12, source.data(), 7, TRUE);
  EXPECT_TRUE(Printed("-->ReplaceOptions: 7 12 copy=true."));
  EXPECT_TRUE(Printed("Copying merged options: Length = 12"));
  EXPECT_TRUE(Printed("<--ReplaceOptions: 12"));
  km::DebugClear();
  ReplaceOptions(target.data(), 12, source.data(), 7, FALSE);
  EXPECT_TRUE(Printed("-->ReplaceOptions: 7 12 copy=false."));
  EXPECT_FALSE(Printed("Copying merged options: Length = 12"));
  km::DebugClear();
  SetDebugFlags(0);
  ReplaceOptions(target.data(), 12, source.data(), 7, TRUE);
  EXPECT_EQ(km::DebugRecordCount(), 0u);
}

// Random option bytes of every length up to 44, in buffers of their exact
// size: the result is a padded run of at most 40 bytes, measuring and
// copying agree, and neither reads or writes outside (the sanitizers
// watch).
TEST_F(OptionsTest, RandomOptionBytesStayInsideTheirBuffers) {
  std::mt19937 random(20261230);
  for (int round = 0; round < 3000; round++) {
    Bytes target(random() % 45);
    Bytes source(random() % 45);
    for (uint8_t& b : target) b = static_cast<uint8_t>(random() % 4 == 0 ? random() % 12 : random());
    for (uint8_t& b : source) b = static_cast<uint8_t>(random() % 4 == 0 ? random() % 12 : random());
    const Bytes original = target;
    const ULONG measured = ReplaceOptions(target.data(), static_cast<ULONG>(target.size()), source.data(),
                                          static_cast<ULONG>(source.size()), FALSE);
    ASSERT_EQ(target, original);
    ASSERT_LE(measured, 40u);
    ASSERT_EQ(measured % 4, 0u);
    Bytes room(40, 0);
    std::copy(target.begin(), target.begin() + static_cast<long>(std::min<size_t>(target.size(), 40)), room.begin());
    if (target.size() <= 40) {
      ASSERT_EQ(ReplaceOptions(room.data(), static_cast<ULONG>(target.size()), source.data(),
                               static_cast<ULONG>(source.size()), TRUE),
                measured);
    }
  }
  km::DebugClear();
}

// ---------------------------------------------------------------------------
// Inside the copy
// ---------------------------------------------------------------------------

// A SYN-ACK from the proxy with these options, some data after them, and
// IPv4 options when asked.
frames::FrameFields SynAck(const Bytes& options, const Bytes& ipOptions = {}, size_t data = 12) {
  frames::FrameFields fields = Packet(6, "10.1.2.3", 40000, 9000);
  auto& tcp = std::get<frames::TcpFields>(fields.transport);
  tcp.flags = 0x12;
  tcp.options = options;
  fields.ipv4->options = ipOptions;
  for (size_t i = 0; i < data; i++) fields.payload.push_back(static_cast<uint8_t>(0x40 + i));
  return fields;
}

// What the merged copy must be: the merged options in place, the headers'
// lengths to match, both checksums zero (TCP redirection computes them).
Bytes Merged(frames::FrameFields fields, const Bytes& options) {
  std::get<frames::TcpFields>(fields.transport).options = options;
  std::get<frames::TcpFields>(fields.transport).checksum = 0;
  fields.ipv4->checksum = 0;
  return frames::Build(fields);
}

FILTER EntryWith(const Bytes& options) {
  FILTER entry = {};
  std::copy(options.begin(), options.end(), entry.TcpOptions);
  entry.TcpOptionsLen = static_cast<USHORT>(options.size());
  return entry;
}

// The entry's options merged into the copy: the same length, grown or
// shrunk, behind an IPv4 header with options, on both systems and with
// the data in buffers of their own.
TEST_F(CopyTest, TheCopyMergesAnEntrysOptionsAndFixesItsHeaders) {
  const Bytes routerAlert = {0x94, 4, 0, 0};
  struct Case {
    const char* why;
    Bytes options, ipOptions, saved, merged;
  } cases[] = {
      {"overwritten in place, the length kept", Cat({kMss1460, kNop, kWscale7, kNop, kNop, kSackOk}), {},
       Cat({kMss1400, kWscale2}), Cat({kMss1400, kWscale2, kSackOk, {1, 1, 0}})},
      {"timestamps appended: the copy grows by 8", Cat({kMss1460, kNop, kWscale7, kNop, kNop, kSackOk}), {},
       kTimestamps, Cat({kMss1460, kWscale7, kSackOk, kTimestamps, {0}})},
      {"NOPs compacted away: the copy shrinks by 4", Cat({kNop, kNop, kNop, kNop, kMss1460}), {}, kMss1400,
       kMss1400},
      {"a segment without options takes the saved ones", {}, {}, Cat({kMss1400, kWscale2}),
       Cat({kMss1400, kWscale2, {0}})},
      // The options are found after the longer IPv4 header, not at 20.
      {"an IPv4 header of 24 bytes", Cat({kMss1460, kNop, kWscale7, kNop, kNop, kSackOk}), routerAlert,
       Cat({kMss1400, kWscale2}), Cat({kMss1400, kWscale2, kSackOk, {1, 1, 0}})},
  };
  for (Os os : {Os::Before62, Os::From62}) {
    Start(os, DBG_FILTER);
    for (const Case& c : cases) {
      for (bool dataApart : {false, true}) {
        SCOPED_TRACE(Name(os, c.why) + (dataApart ? ", data in a buffer of its own" : ""));
        const frames::FrameFields fields = SynAck(c.options, c.ipOptions);
        const Bytes frame = Frame(fields);
        // The headers must be in the first buffer; the data may go on in
        // others.
        QZPACKET* original =
            Original(Split(frame, dataApart ? std::vector<size_t>{frame.size() - 5} : std::vector<size_t>{}));
        km::DebugClear();
        FILTER entry = EntryWith(c.saved);
        PUCHAR slice = NextSlice();
        QZPACKET* copy = Copy(original, static_cast<ULONG>(frame.size()), TRUE, FALSE, &entry);
        ASSERT_NE(copy, nullptr);
        const Bytes want = Merged(fields, c.merged);
        EXPECT_EQ(ChainOf(copy), want);
        EXPECT_FRAME(ChainOf(copy), Tcp(Flags("SA")), Payload(fields.payload));
        EXPECT_EQ(slice[want.size()], 0xA5);  // nothing written past the copy
        EXPECT_EQ(PacketCompletionContext(copy), &completion_);
        EXPECT_TRUE(Printed("FilterCopyPacket changed options size from " + std::to_string(c.options.size()) +
                            " to " + std::to_string(c.merged.size())));
        EXPECT_EQ(Printed("FindOptions: IP Header Length found to be 24 bytes rather than 20 (5 * 4) bytes\n"),
                  !c.ipOptions.empty());
        Release(copy);
        FreePacket(original, 1);
      }
    }
  }
}

// What the merge cannot read where it looks, or what would not fit the
// slice once merged, is refused: TCP redirection then goes on with the
// copy it has.
TEST_F(CopyTest, AMergeThatCannotBeMadeIsRefused) {
  Start(Os::From62);
  const Bytes options = Cat({kMss1460, kNop, kWscale7, kNop, kNop, kSackOk});
  FILTER grows = EntryWith(kTimestamps);  // 12 bytes become 20
  struct Case {
    const char* why;
    Bytes frame;
    std::vector<size_t> split;
    bool made;
  } cases[] = {
      {"the TCP header is not in the first buffer", Frame(SynAck(options)), {40}, false},
      {"a data offset below 5 words", {}, {}, false},
      {"grown by 8 to fill the slice exactly", Frame(SynAck(options, {}, 9152 - 8 - 66)), {}, true},
      {"grown by 8 one byte past the slice", Frame(SynAck(options, {}, 9152 - 8 - 66 + 1)), {}, false},
  };
  Bytes badOffset = Frame(SynAck(options));
  badOffset[14 + 20 + 12] = 0x40;  // 4 words: shorter than the fixed header
  cases[1].frame = badOffset;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    QZPACKET* original = Original(Split(c.frame, c.split));
    QZPACKET* copy = Copy(original, static_cast<ULONG>(c.frame.size()), TRUE, FALSE, &grows);
    EXPECT_EQ(copy != nullptr, c.made);
    if (copy != nullptr) {
      EXPECT_EQ(ChainOf(copy).size(), static_cast<size_t>(COALESCE_SLICE_SIZE));
      Release(copy);
    }
    FreePacket(original, 1);
    EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
    EXPECT_EQ(adapter_->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES));
  }
}

}  // namespace
}  // namespace vyraim_test
