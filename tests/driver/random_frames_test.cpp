// Random frames in random buffer layouts against random tables: parsing and
// classification must never fail, whatever the bytes, and (under
// AddressSanitizer) never read outside a buffer.
#include <random>

#include "classify_fixture.h"

namespace vyraim_test {
namespace {

using RandomFramesTest = ClassifyTest;

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, n - 1)(engine_); }
  uint32_t Word() { return static_cast<uint32_t>(engine_()); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }

 private:
  std::mt19937 engine_;
};

SUBNET_FILTER RandomRow(Random& r) {
  static const ULONG kFlags[] = {SubnetFlagProtocol, SubnetFlagPort, SubnetFlagPortReject, SubnetFlagHostPort,
                                 SubnetFlagForceTunnel, SubnetFlagForcePassthru, SubnetFlagExcludePassthru,
                                 SubnetFlagExcludeReject, SubnetFlagRange, SubnetFlagExcludedRange};
  SUBNET_FILTER row = {};
  for (ULONG flag : kFlags) {
    if (r.Chance(20)) row.Flags |= flag;
  }
  if (r.Chance(10)) row.Flags = r.Word();
  const ULONG picks[] = {0, 0xFFFFFFFF, Addr("10.0.0.0"), Addr("10.1.2.3"), r.Word()};
  row.DestIpSubnet = picks[r.Below(5)];
  row.DestIpSubnetMask = r.Chance(50) ? Addr("255.0.0.0") : r.Word();
  row.Protocol = static_cast<UCHAR>(r.Chance(80) ? (r.Chance(50) ? 6 : 17) : r.Below(256));
  row.Port = static_cast<USHORT>(r.Chance(50) ? htons(80) : r.Below(65536));
  row.NumExcluded = r.Below(30);  // more than the ten stored is bounded by the reader
  for (ULONG& excluded : row.ExcludedIpAddr) excluded = r.Chance(50) ? Addr("10.1.2.3") : r.Word();
  return row;
}

Bytes RandomFrame(Random& r) {
  const UCHAR protocols[] = {1, 6, 17, 47};
  const UCHAR protocol = protocols[r.Below(4)];
  frames::FrameFields fields = Packet(protocol, "10.1.2.3", static_cast<uint16_t>(r.Chance(50) ? 80 : r.Below(65536)));
  fields.ipv4->dst[1] = static_cast<uint8_t>(r.Below(3));
  fields.ipv4->offset = static_cast<uint16_t>(r.Chance(20) ? r.Below(0x2000) * 8 : 0);
  if (r.Chance(20)) fields.ipv4->options = Bytes(4 * r.Below(11), 1);
  // A later fragment carries bytes, not a transport header.
  if (fields.ipv4->offset != 0 || r.Chance(10)) {
    fields = WithoutTransport(fields);
    fields.payload = Bytes(r.Below(24), 0x5A);
  }
  const Link links[] = {Link::Ethernet, Link::Snap, Link::Vlan, Link::Pppoe, Link::SnapVlan};
  Link link = links[r.Below(5)];
  Bytes frame = r.Chance(15) ? Ipv6Frame(static_cast<uint8_t>(r.Chance(50) ? 17 : r.Below(256)), 53, link)
                             : Frame(fields, link);
  // Damage: flip bytes (including the header lengths), then maybe cut.
  for (uint32_t flips = r.Below(4); flips > 0; flips--) frame[r.Below(static_cast<uint32_t>(frame.size()))] = static_cast<uint8_t>(r.Word());
  if (r.Chance(40)) frame.resize(r.Below(static_cast<uint32_t>(frame.size()) + 1));
  return frame;
}

// The frame cut into buffers of random lengths, empty ones included.
std::vector<Bytes> RandomBuffers(Random& r, const Bytes& frame) {
  std::vector<Bytes> buffers;
  size_t at = 0;
  while (at < frame.size()) {
    size_t length = r.Chance(15) ? 0 : 1 + r.Below(static_cast<uint32_t>(frame.size() - at));
    buffers.emplace_back(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + length));
    at += length;
  }
  if (buffers.empty() || r.Chance(10)) buffers.emplace_back();
  return buffers;
}

TEST_F(RandomFramesTest, NoFrameOrTableBreaksParsingOrClassification) {
  Random r(20261230);
  StoreRelaxed(IPv6DnsDrop, 1u);
  for (int table = 0; table < 40; table++) {
    std::vector<SUBNET_FILTER> rows;
    for (uint32_t n = r.Below(12); n > 0; n--) rows.push_back(RandomRow(r));
    SetTable(rows);
    StoreRelaxed(IgnoreHeartBeats, r.Below(2));
    for (int frame = 0; frame < 60; frame++) {
      Bytes bytes = RandomFrame(r);
      Parse(RandomBuffers(r, bytes));
    }
  }
  StoreRelaxed(IPv6DnsDrop, 0u);
  // Fragments still in collection go back with the tables, as at a link
  // change; the copies handed up (removals announced included) come back.
  RecursiveLockAcquire(&adapter_->Lock);
  AdapterClearEntries(adapter_);
  RecursiveLockRelease(&adapter_->Lock);
  hostsim::Flush();
  EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u);
  EXPECT_GT(adapter_->ProcessedPackets + adapter_->RejectedPackets + adapter_->PassedPackets, 0);
}

}  // namespace
}  // namespace vyraim_test

namespace vyraim_test {
namespace {

// Random set-filter-table requests, most of them damaged: whatever the
// bytes, the request is answered, the stored table stays whole (at most
// 2055 rows, each excluded count at most ten) and nothing outside the
// input is read.
TEST_F(RandomFramesTest, RandomTableRequestsLeaveAWholeTable) {
  Random r(77);
  km::UserHandle handle;
  ASSERT_EQ(km::UserOpen("\\\\.\\Vyraim", &handle), STATUS_SUCCESS);
  for (int i = 0; i < 300; i++) {
    const uint32_t rows = r.Chance(10) ? 2056 : r.Below(6);
    std::vector<uint8_t> in(32 + 64 * (r.Chance(80) ? rows : r.Below(4)), 0);
    for (uint8_t& byte : in) byte = static_cast<uint8_t>(r.Chance(70) ? 0 : r.Word());
    auto put32 = [&](size_t at, uint32_t v) {
      if (at + 4 <= in.size()) std::memcpy(&in[at], &v, 4);
    };
    put32(12, rows);
    put32(16, r.Chance(70) ? 32 : r.Word() % 200);
    for (uint32_t row = 0; row < rows; row++) {
      put32(32 + 64 * row, r.Chance(70) ? 64 : (r.Chance(50) ? r.Below(100) : r.Word()));
      put32(32 + 64 * row + 20, r.Below(40));  // NumExcluded
    }
    if (r.Chance(20)) in.resize(r.Below(static_cast<uint32_t>(in.size()) + 1));
    std::vector<uint8_t> none;
    const NTSTATUS status = km::UserDeviceIoControl(handle, 0xDADA2005, in, &none).status;
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_BUFFER_TOO_SMALL || status == STATUS_UNSUCCESSFUL)
        << std::hex << status;
    ASSERT_LE(MacBlock.NumSubnetFilters, 2055u);
    for (ULONG row = 0; row < MacBlock.NumSubnetFilters; row++) {
      ASSERT_LE(MacBlock.SubnetFilters[row].NumExcluded, 10u);
      ASSERT_EQ(MacBlock.SubnetFilters[row].Length, 64u);
    }
    // A frame against whatever table is there.
    Parse(Frame(Packet()));
  }
  km::UserClose(&handle);
}

}  // namespace
}  // namespace vyraim_test
