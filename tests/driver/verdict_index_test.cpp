// The verdict index against the walk it stands for: the walk's verdict for
// every table and packet, the walk itself when the index cannot be had.
#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include "classify_fixture.h"
#include "ioctl/ioctl.h"
#include "random_tables.h"

namespace vyraim_test {
namespace {

constexpr UCHAR kTcp = 6;
constexpr UCHAR kUdp = 17;

class VerdictIndexTest : public ClassifyTest {
 protected:
  ULONG Classify(const kit::ClassifierPacket& p) {
    RecursiveLockAcquire(&adapter_->Lock);
    const ULONG verdict = FilterCheckPacket(adapter_, p.ip.data(), p.sport, p.dport);
    RecursiveLockRelease(&adapter_->Lock);
    return verdict;
  }

  // The verdict from the index, and from the walk with the index set aside.
  std::pair<ULONG, ULONG> Verdicts(const kit::ClassifierPacket& p) {
    const ULONG indexed = Classify(p);
    RecursiveLockAcquire(&GlobalLock);
    VERDICT_INDEX* index = VerdictIndex;
    VerdictIndex = nullptr;
    RecursiveLockRelease(&GlobalLock);
    const ULONG walked = Classify(p);
    RecursiveLockAcquire(&GlobalLock);
    VerdictIndex = index;
    RecursiveLockRelease(&GlobalLock);
    return {indexed, walked};
  }

  static kit::ClassifierPacket To(const char* dst, UCHAR protocol, uint16_t dport, bool later = false) {
    kit::ClassifierPacket p;
    p.ip = {0x45, 0, 0, 40, 0x12, 0x34, 0, 0, 64, protocol, 0, 0, 10, 0, 0, 5, 0, 0, 0, 0};
    if (later) p.ip[7] = 185;
    const ULONG d = Addr(dst);
    std::memcpy(p.ip.data() + 16, &d, 4);
    p.sport = htons(40000);
    p.dport = htons(dport);
    return p;
  }
};

std::string Describe(const std::vector<SUBNET_FILTER>& rows, const kit::ClassifierPacket& p) {
  std::ostringstream out;
  out << std::hex << "packet dst " << ntohl(*reinterpret_cast<const uint32_t*>(p.ip.data() + 16)) << " proto "
      << int{p.ip[9]} << " sport " << ntohs(p.sport) << " dport " << ntohs(p.dport) << " frag " << int{p.ip[7]}
      << "\n";
  for (size_t i = 0; i < rows.size(); i++) {
    const SUBNET_FILTER& r = rows[i];
    out << "[" << std::dec << i << std::hex << "] " << r.DestIpSubnet << "/" << r.DestIpSubnetMask << " flags "
        << r.Flags << " proto " << int{r.Protocol} << " port " << ntohs(r.Port) << " excluded " << r.NumExcluded
        << ":";
    for (ULONG e = 0; e < r.NumExcluded && e < MAX_EXCLUDED_ADDRESSES; e++) out << " " << ntohl(r.ExcludedIpAddr[e]);
    out << "\n";
  }
  return out.str();
}

// Tables where an index that took a shortcut would part from the walk.
TEST_F(VerdictIndexTest, DecidesAsTheWalkWhereAShortcutWouldNot) {
  const ULONG ten = Addr("10.0.0.0"), eight = Addr("255.0.0.0");
  const ULONG wildcard = 0xFFFFFFFFu;
  std::vector<SUBNET_FILTER> longTable;
  for (ULONG i = 0; i < MAX_SUBNET_FILTERS - 1; i++) {
    longTable.push_back(Row(htonl(0xAC100000u | i << 8), Addr("255.255.255.0"), kTcp, 443, SubnetFlagPort));
  }
  longTable.push_back(Row(ten, eight, kTcp, 80, SubnetFlagPort));
  struct Case {
    const char* why;
    std::vector<SUBNET_FILTER> rows;
    kit::ClassifierPacket packet;
    ULONG verdict;
  } cases[] = {
      {"a wildcard's port after a subnet that admits another port",
       {Row(ten, eight, kTcp, 80, SubnetFlagPort), Row(wildcard, 0, kTcp, 443, SubnetFlagPort)},
       To("10.1.2.3", kTcp, 443), FilterActionProcess},
      {"a forced rule after a subnet that decides",
       {Row(ten, eight, kTcp, 0, SubnetFlagProtocol), Row(0, 0, kTcp, 80, SubnetFlagForcePassthru)},
       To("10.1.2.3", kTcp, 80), FilterActionProcess},
      {"the same forced rule outside the subnet",
       {Row(ten, eight, kTcp, 0, SubnetFlagProtocol), Row(0, 0, kTcp, 80, SubnetFlagForcePassthru)},
       To("11.1.2.3", kTcp, 80), FilterActionPassthru},
      {"a mask with holes: inside the hull, outside the subnet",
       {Row(Addr("10.0.0.5"), Addr("255.0.0.255"), kTcp, 0, SubnetFlagProtocol)}, To("10.9.9.6", kTcp, 80),
       FilterActionPassthru},
      {"a mask with holes: in the subnet",
       {Row(Addr("10.0.0.5"), Addr("255.0.0.255"), kTcp, 0, SubnetFlagProtocol)}, To("10.9.9.5", kTcp, 80),
       FilterActionProcess},
      {"a host row whose subnet matches nothing",
       {Row(Addr("10.9.9.9"), Addr("0.0.0.0"), kTcp, 22, SubnetFlagHostPort)}, To("10.9.9.9", kTcp, 22),
       FilterActionProcess},
      {"a wildcard without rule bits rejects its excluded address",
       {Row(wildcard, 0, kTcp, 0, SubnetFlagExcludeReject, {Addr("10.1.1.1")}), Row(0, 0, kTcp, 0, SubnetFlagProtocol)},
       To("10.1.1.1", kTcp, 80), FilterActionReject},
      {"a wildcard port rule's own exclusion replaces its verdict",
       {Row(wildcard, 0, kTcp, 80, SubnetFlagPort | SubnetFlagExcludeReject, {Addr("10.1.1.1")})},
       To("10.1.1.1", kTcp, 80), FilterActionReject},
      {"the first excluded range in table order rejects",
       {Row(0, 0, kTcp, 0, SubnetFlagProtocol),
        Row(HostAddr("10.0.0.0"), HostAddr("10.0.0.255"), kTcp, 80, SubnetFlagExcludedRange | SubnetFlagPortReject),
        Row(HostAddr("10.0.0.100"), HostAddr("10.0.0.200"), kTcp, 0, SubnetFlagExcludedRange | SubnetFlagProtocol)},
       To("10.0.0.150", kTcp, 80), FilterActionReject},
      {"a wider range for another port leaves it to the narrower",
       {Row(0, 0, kTcp, 0, SubnetFlagProtocol),
        Row(HostAddr("10.0.0.0"), HostAddr("10.0.0.255"), kTcp, 80, SubnetFlagExcludedRange | SubnetFlagPortReject),
        Row(HostAddr("10.0.0.100"), HostAddr("10.0.0.200"), kTcp, 0, SubnetFlagExcludedRange | SubnetFlagProtocol)},
       To("10.0.0.150", kTcp, 443), FilterActionPassthru},
      {"a later fragment takes the first matching row",
       {Row(Addr("11.0.0.0"), eight, kUdp, 53, SubnetFlagPort), Row(ten, eight, kTcp, 80, SubnetFlagPortReject)},
       To("10.1.2.3", kUdp, 0, true), FilterActionProcess},
      {"the last of 2055 rows decides", longTable, To("10.1.2.3", kTcp, 80), FilterActionProcess},
      {"none of 2055 rows holds it", longTable, To("192.168.7.7", kTcp, 80), FilterActionPassthru},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SetTable(c.rows);
    ASSERT_NE(VerdictIndex, nullptr);
    const auto [indexed, walked] = Verdicts(c.packet);
    EXPECT_EQ(walked, c.verdict);
    EXPECT_EQ(indexed, c.verdict);
  }
}

// The suite's share of the differential: the fuzz target runs the same
// tables and packets from its own bytes for as long as it is let.
TEST_F(VerdictIndexTest, GivesTheWalksVerdictOnRandomTablesAndPackets) {
  std::mt19937 rng(20261230);
  auto draw = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  kit::TableMaker<decltype(draw)> maker(draw);
  maker.AgentUses({htons(kFilterPort), htons(kControlPort), htons(kPassthruPort), htons(kTunnelPort)}, Addr(kAgent));
  constexpr int kTables = 2500;
  constexpr int kPackets = 120;
  ULONG verdicts[4] = {};
  for (int t = 0; t < kTables; t++) {
    // Mostly short tables, where every kind of row meets every other; now
    // and then a long one.
    const size_t rows = t % 250 == 249 ? 1 + draw(MAX_SUBNET_FILTERS) : t % 10 == 9 ? 1 + draw(200) : 1 + draw(12);
    const std::vector<SUBNET_FILTER> table = maker.Table(rows);
    SetTable(table);
    ASSERT_NE(VerdictIndex, nullptr);
    for (int k = 0; k < kPackets; k++) {
      const kit::ClassifierPacket p = maker.Packet();
      const auto [indexed, walked] = Verdicts(p);
      if (indexed != walked) {
        FAIL() << "table " << t << ": index " << indexed << ", walk " << walked << "\n" << Describe(table, p);
      }
      verdicts[walked & 3]++;
    }
  }
  // Each verdict is given often: the packets reach the rows.
  for (ULONG v : {FilterActionReject, FilterActionProcess, FilterActionPassthru}) {
    EXPECT_GT(verdicts[v], static_cast<ULONG>(kTables * kPackets / 20)) << v;
  }
}

// The index would look at the last row alone; the trace shows every row.
TEST_F(VerdictIndexTest, WithTheClassificationTraceEveryRowIsWalked) {
  SetTable({Row(Addr("10.0.0.0"), Addr("255.0.0.0"), kTcp, 80, SubnetFlagPort),
            Row(Addr("11.0.0.0"), Addr("255.0.0.0"), kTcp, 80, SubnetFlagPort),
            Row(Addr("12.0.0.0"), Addr("255.0.0.0"), kTcp, 80, SubnetFlagPort)});
  ASSERT_NE(VerdictIndex, nullptr);
  SetDebugFlags(DBG_CLASSIFY);
  km::DebugClear();
  EXPECT_EQ(Classify(To("12.1.2.3", kTcp, 80)), FilterActionProcess);
  SetDebugFlags(0);
  for (const char* line : {"[0] Checking subnet 0x0000000a/0x000000ff for 0x0302010c\n",
                           "[1] Checking subnet 0x0000000b/0x000000ff for 0x0302010c\n",
                           "[2] Checking subnet 0x0000000c/0x000000ff for 0x0302010c\n"}) {
    EXPECT_TRUE(Printed(line)) << line;
  }
}

// Tables stored while packets are classified: each verdict is one table's
// or the other's, never that of a table half replaced or of an index
// already given back.
TEST_F(VerdictIndexTest, TablesReplacedWhilePacketsAreClassified) {
  auto encode = [](ULONG flags) {
    FILTER_TABLE_HEADER header = {};
    header.NumSubnetFilters = 1;
    header.SubnetFilterOffset = FILTER_TABLE_HEADER_LENGTH;
    const SUBNET_FILTER row = Row(Addr("10.0.0.0"), Addr("255.0.0.0"), kTcp, 80, flags);
    std::vector<uint8_t> input(FILTER_TABLE_HEADER_LENGTH + SUBNET_FILTER_LENGTH);
    std::memcpy(input.data(), &header, sizeof(header));
    std::memcpy(input.data() + FILTER_TABLE_HEADER_LENGTH, &row, sizeof(row));
    return input;
  };
  const std::vector<uint8_t> tunnel = encode(SubnetFlagPort), reject = encode(SubnetFlagPortReject);
  std::vector<uint8_t> first = tunnel;
  ASSERT_EQ(IoctlSetFilterTable(first.data(), static_cast<ULONG>(first.size())), STATUS_SUCCESS);
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < 200; i++) {
      std::vector<uint8_t> input = i % 2 ? tunnel : reject;
      EXPECT_EQ(IoctlSetFilterTable(input.data(), static_cast<ULONG>(input.size())), STATUS_SUCCESS);
    }
    done = true;
  });
  const kit::ClassifierPacket packet = To("10.1.2.3", kTcp, 80);
  ULONG others = 0;
  for (int classified = 0; !done || classified < 100; classified++) {
    const ULONG verdict = Classify(packet);
    others += verdict == FilterActionProcess || verdict == FilterActionReject ? 0 : 1;
  }
  setter.join();
  EXPECT_EQ(others, 0u);
}

TEST_F(VerdictIndexTest, WithoutMemoryForItTheRowsAreWalked) {
  const std::vector<SUBNET_FILTER> web = {Row(Addr("10.0.0.0"), Addr("255.0.0.0"), kTcp, 80, SubnetFlagPort)};
  for (unsigned granted : {0u, 1u}) {  // the block that sorts, the index's own
    SCOPED_TRACE(granted);
    SetDebugFlags(DBG_CLASSIFY);
    km::DebugClear();
    km::FailAllocations(km::Ledger::Pool, 1, granted);
    SetTable(web);
    SetDebugFlags(0);
    EXPECT_EQ(VerdictIndex, nullptr);
    EXPECT_TRUE(Printed("VerdictIndexBuild: no memory for 1 rows, they are walked\n"));
    EXPECT_EQ(Classify(To("10.1.2.3", kTcp, 80)), FilterActionProcess);
    EXPECT_EQ(Classify(To("10.1.2.3", kTcp, 443)), FilterActionReject);
  }
  SetTable(web);
  EXPECT_NE(VerdictIndex, nullptr);
}

}  // namespace
}  // namespace vyraim_test
