// Setting the filter table: what is stored, at which steps the agent's rows
// are read, the table options, the per-adapter clearing, and the tables that
// are refused whole.
#include <arpa/inet.h>

#include "control_fixture.h"
#include "filter/verdict_index.h"
#include "ioctl/ioctl.h"

namespace vyraim_test {
namespace {

using Lines = std::vector<std::string>;

// Everything a set-filter-table request may change.
struct TableState {
  USHORT ports[4];
  ULONG rows;
  ULONG agentIp;
  std::array<UCHAR, 6> agentMac;
  ULONG options;
  std::vector<uint8_t> stored;  // all 2055 rows, in use or not
  const VERDICT_INDEX* index;   // of the rows in use

  bool operator==(const TableState&) const = default;
};

TableState Snapshot() {
  TableState s{{MacBlock.FilterPort, MacBlock.ControlPort, MacBlock.PassthruPort, MacBlock.TunnelPort},
               MacBlock.NumSubnetFilters,
               MacBlock.AgentIpAddr,
               {},
               MacBlock.FilterOptions,
               {},
               VerdictIndex};
  std::memcpy(s.agentMac.data(), MacBlock.AgentMacAddr, 6);
  const auto* rows = reinterpret_cast<const uint8_t*>(MacBlock.SubnetFilters);
  s.stored.assign(rows, rows + sizeof(MacBlock.SubnetFilters));
  return s;
}

class FilterTableTest : public ControlTest {
 protected:
  static constexpr ULONG kClearTraces = DBG_FRAGMENT | DBG_ARP;

  static size_t Count(const Lines& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // One per adapter cleared.
  static size_t Clears(const Reply& reply) {
    size_t fragments = Count(reply.lines, "==>FragmentClearEntries\n");
    EXPECT_EQ(Count(reply.lines, "==>ArpProbeClearEntries\n"), fragments);
    return fragments;
  }
};

TEST_F(FilterTableTest, HeaderOfExactly32BytesEmptiesTheTableAndClearsEveryAdapter) {
  Open(kClearTraces, {Binding("eth0", 1, Ip(10, 0, 0, 5)), Binding("eth1", 2, Ip(10, 0, 1, 5))});
  AgentTable old;
  old.rows = {Rule(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 6, 80, SubnetFlagPort),
              Rule(Ip(0, 0, 0, 0), Ip(0, 0, 0, 0), 17, 53, SubnetFlagPort)};
  ASSERT_EQ(SetTable(old).status, STATUS_SUCCESS);

  AgentTable empty;
  empty.filterPort = 7000;
  empty.controlPort = 7001;
  empty.passthruPort = 7002;
  empty.tunnelPort = 7003;
  empty.agentIp = Ip(192, 168, 7, 1);
  empty.agentMac = {0x02, 0xBB, 1, 2, 3, 4};
  std::vector<uint8_t> input = Encode(empty);
  ASSERT_EQ(input.size(), 32u);
  Reply reply = Send(kSetFilterTable, input, 16);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, 16u);
  EXPECT_EQ(MacBlock.NumSubnetFilters, 0u);
  EXPECT_EQ(MacBlock.FilterPort, htons(7000));
  EXPECT_EQ(MacBlock.ControlPort, htons(7001));
  EXPECT_EQ(MacBlock.PassthruPort, htons(7002));
  EXPECT_EQ(MacBlock.TunnelPort, htons(7003));
  EXPECT_EQ(MacBlock.AgentIpAddr, Ip(192, 168, 7, 1));
  EXPECT_EQ(std::memcmp(MacBlock.AgentMacAddr, empty.agentMac.data(), 6), 0);
  EXPECT_EQ(Clears(reply), 2u);
}

TEST_F(FilterTableTest, AtMost2055RowsAreTaken) {
  Open(DBG_IOCTL);
  struct Case {
    uint32_t rows;
    NTSTATUS status;
  };
  for (const Case& c : {Case{2055, STATUS_SUCCESS}, Case{2056, STATUS_UNSUCCESSFUL}}) {
    SCOPED_TRACE(c.rows);
    AgentTable table;
    table.filterPort = static_cast<uint16_t>(c.rows);
    for (uint32_t i = 0; i < c.rows; i++) {
      table.rows.push_back(Rule(htonl(0x0A000000 + i), Ip(255, 255, 255, 255), 6, 443, SubnetFlagPort));
    }
    TableState before = Snapshot();
    Reply reply = SetTable(table);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(MacBlock.NumSubnetFilters, 2055u);
      EXPECT_EQ(StoredRow(2054), RowBytes(table.rows[2054], true));
    } else {
      EXPECT_EQ(reply.lines, Dispatched({"==>IoctlSetFilterTable\n", "Input buffer too large. NumSubnetFilters: 2056\n",
                                         "<== IoctlSetFilterTable\n"}));
      EXPECT_TRUE(Snapshot() == before);
    }
  }
}

// The verdict index goes with the rows it was built from: a new table
// replaces it, an empty one leaves none, and the unload gives back the last.
TEST_F(FilterTableTest, EveryStoredTableBringsItsOwnVerdictIndex) {
  Open(0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  AgentTable table;
  table.rows = {Rule(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 6, 80, SubnetFlagPort),
                Rule(Ip(0, 0, 0, 0), Ip(0, 0, 0, 0), 17, 53, SubnetFlagForceTunnel)};
  ASSERT_EQ(SetTable(table).status, STATUS_SUCCESS);
  ASSERT_NE(VerdictIndex, nullptr);
  EXPECT_EQ(VerdictIndex->NumRows, 2u);
  const size_t blocks = km::LedgerBlocks(km::Ledger::Pool);
  ASSERT_EQ(SetTable(table).status, STATUS_SUCCESS);
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Pool), blocks);
  ASSERT_EQ(SetTable(AgentTable{}).status, STATUS_SUCCESS);
  EXPECT_EQ(VerdictIndex, nullptr);
  EXPECT_EQ(km::LedgerBlocks(km::Ledger::Pool), blocks - 1);
  ASSERT_EQ(SetTable(table).status, STATUS_SUCCESS);
}

// The refused tables carry both table options and new ports, so that
// anything taken from them before the refusal would show.
TEST_F(FilterTableTest, TablesThatDoNotFitTheirInputAreRefusedWholeAndChangeNothing) {
  Open(DBG_IOCTL | kClearTraces, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
  AgentTable good;
  good.rows = {Rule(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 6, 80, SubnetFlagPort)};
  ASSERT_EQ(SetTable(good).status, STATUS_SUCCESS);

  const uint32_t kOptions = SubnetFlagResetUnknown | SubnetFlagKeepState | SubnetFlagPort;
  AgentTable bad;
  bad.filterPort = 7000;
  bad.rows = {Rule(Ip(10, 9, 0, 0), Ip(255, 255, 0, 0), 6, 22, kOptions),
              Rule(Ip(10, 8, 0, 0), Ip(255, 255, 0, 0), 6, 23, kOptions)};
  auto variant = [&](auto change) {
    AgentTable t = bad;
    change(t);
    return Encode(t);
  };
  const std::vector<uint8_t> whole = Encode(bad);
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
  };
  const Case cases[] = {
      {"no input", {}},
      {"header one byte short", std::vector<uint8_t>(whole.begin(), whole.begin() + 31)},
      {"last row one byte short", std::vector<uint8_t>(whole.begin(), whole.end() - 1)},
      {"header only, rows announced", std::vector<uint8_t>(whole.begin(), whole.begin() + 32)},
      {"first row beyond the end", variant([](AgentTable& t) {
         t.offset = 1000;
         t.size = 32 + 128;
       })},
      {"a long step puts the second row past the end",
       variant([](AgentTable& t) {
         t.rows[0].length = 128;
         t.size = 32 + 128;
       })},
      {"more rows announced than sent", variant([](AgentTable& t) { t.count = 2055; })},
      // Offsets that wrap at 32 bits would land back inside the buffer.
      {"first offset wraps", variant([](AgentTable& t) {
         t.offset = 0xFFFFFFF0u;
         t.size = 32 + 128;
       })},
      {"row step wraps back onto the header",
       variant([](AgentTable& t) {
         t.rows[0].length = 0xFFFFFFE0u;
         t.size = 32 + 128;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableState before = Snapshot();
    Reply reply = Send(kSetFilterTable, c.input);
    EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reply.lines, Dispatched({"==>IoctlSetFilterTable\n",
                                       km::FormatDebugF("Input buffer too small: %zu\n", c.input.size()),
                                       "<== IoctlSetFilterTable\n"}));
    EXPECT_TRUE(Snapshot() == before);
    // The agent's own buffer, handed over directly, is left as it came.
    std::vector<uint8_t> buffer = c.input;
    EXPECT_EQ(IoctlSetFilterTable(buffer.empty() ? nullptr : buffer.data(), static_cast<ULONG>(buffer.size())),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(buffer, c.input);
    EXPECT_TRUE(Snapshot() == before);
  }
}

TEST_F(FilterTableTest, RowsAreReadAtTheAgentsStepsAndStoredAt64Bytes) {
  Open(0);
  const AgentRow a = Rule(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 6, 80, SubnetFlagPort, {Ip(10, 0, 0, 9)});
  const AgentRow b = Rule(Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), 17, 53, SubnetFlagProtocol);
  const AgentRow c = Rule(0xC0A8010A, 0xC0A80114, 1, 8, SubnetFlagRange | SubnetFlagForceTunnel);
  auto with = [](AgentRow row, uint32_t length) {
    row.length = length;
    return row;
  };
  std::vector<uint32_t> ten;
  for (uint8_t i = 1; i <= 10; i++) ten.push_back(Ip(10, 0, 0, i));
  AgentRow many = Rule(Ip(10, 2, 0, 0), Ip(255, 255, 0, 0), 6, 8080, SubnetFlagExcludeReject, ten);
  many.numExcluded = 25;
  AgentRow full = many;
  full.numExcluded = 10;

  // Rows 48 bytes apart overlap: each is the 64 bytes at its own offset, the
  // next row's first 16 bytes included.
  AgentTable overlapping;
  overlapping.rows = {with(a, 48), with(b, 48), with(c, 48)};
  const std::vector<uint8_t> overlapBytes = Encode(overlapping);
  auto storedAt = [&](size_t at) {
    std::vector<uint8_t> row(overlapBytes.begin() + static_cast<ptrdiff_t>(at),
                             overlapBytes.begin() + static_cast<ptrdiff_t>(at) + 64);
    PutLe32(row, 0, 64);
    return row;
  };

  struct Case {
    const char* name;
    AgentTable table;
    std::vector<std::vector<uint8_t>> stored;
  };
  AgentTable at40;
  at40.offset = 40;
  at40.rows = {a, b, c};
  AgentTable steps80;
  steps80.rows = {with(a, 80), with(b, 80), with(c, 80)};
  AgentTable repeated;
  repeated.rows = {with(b, 0)};
  repeated.count = 4;
  AgentTable excluded;
  excluded.rows = {many, full, a};
  const std::vector<uint8_t> sa = RowBytes(a, true), sb = RowBytes(b, true), sc = RowBytes(c, true);
  const Case cases[] = {
      {"first row at offset 40", at40, {sa, sb, sc}},
      {"Length 80", steps80, {sa, sb, sc}},
      {"Length 48", overlapping, {storedAt(32), storedAt(80), storedAt(128)}},
      {"Length 0 repeats the first row", repeated, {sb, sb, sb, sb}},
      {"NumExcluded above 10 is stored as 10", excluded, {RowBytes(full, true), RowBytes(full, true), sa}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(SetTable(k.table).status, STATUS_SUCCESS);
    ASSERT_EQ(MacBlock.NumSubnetFilters, k.stored.size());
    for (size_t i = 0; i < k.stored.size(); i++) EXPECT_EQ(StoredRow(i), k.stored[i]) << "row " << i;
  }
  // Stored form: Length 64 and NumExcluded 10, whatever the agent sent (the
  // rows are packed, so the fields are read by value).
  EXPECT_EQ(static_cast<ULONG>(MacBlock.SubnetFilters[0].Length), 64u);
  EXPECT_EQ(static_cast<ULONG>(MacBlock.SubnetFilters[0].NumExcluded), 10u);
}

TEST_F(FilterTableTest, KeepStateBitKeepsEveryAdapterAsItIsAndIsTakenOutOfItsRow) {
  Open(DBG_IOCTL | kClearTraces, {Binding("eth0", 1, Ip(10, 0, 0, 5)), Binding("eth1", 2, Ip(10, 0, 1, 5))});
  const uint32_t kFlags = SubnetFlagPort | SubnetFlagExcludePassthru;
  struct Case {
    const char* name;
    int keepRow;  // -1: none
  };
  for (const Case& c : {Case{"no row", -1}, Case{"first row", 0}, Case{"last row", 2}}) {
    SCOPED_TRACE(c.name);
    AgentTable table;
    for (int i = 0; i < 3; i++) {
      uint32_t flags = kFlags | (i == c.keepRow ? SubnetFlagKeepState : 0);
      table.rows.push_back(Rule(Ip(10, static_cast<uint8_t>(i), 0, 0), Ip(255, 255, 0, 0), 6, 80, flags));
    }
    Reply reply = SetTable(table);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    const bool keep = c.keepRow >= 0;
    EXPECT_EQ(Clears(reply), keep ? 0u : 2u);
    ASSERT_GE(reply.lines.size(), 2u);
    EXPECT_EQ(reply.lines[reply.lines.size() - 2],
              keep ? "<== IoctlSetFilterTable done\n" : "<== IoctlSetFilterTable\n");
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(static_cast<ULONG>(MacBlock.SubnetFilters[i].Flags), kFlags) << i;
    EXPECT_EQ(MacBlock.FilterOptions, 0u);
  }
}

TEST_F(FilterTableTest, ResetOptionStaysOnUntilTheKeyIsRemoved) {
  Open(0);
  AgentTable with;
  with.rows = {Rule(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 6, 80, SubnetFlagPort),
               Rule(Ip(10, 1, 0, 0), Ip(255, 255, 0, 0), 6, 80, SubnetFlagPort | SubnetFlagResetUnknown)};
  AgentTable without;
  without.rows = {Rule(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 6, 80, SubnetFlagPort)};

  ASSERT_EQ(SetTable(with).status, STATUS_SUCCESS);
  EXPECT_EQ(MacBlock.FilterOptions, static_cast<ULONG>(FILTER_OPTION_RESET_UNKNOWN));
  EXPECT_EQ(static_cast<ULONG>(MacBlock.SubnetFilters[1].Flags), static_cast<ULONG>(SubnetFlagPort));
  ASSERT_EQ(SetTable(without).status, STATUS_SUCCESS);
  EXPECT_EQ(MacBlock.FilterOptions, static_cast<ULONG>(FILTER_OPTION_RESET_UNKNOWN));
  EXPECT_EQ(Send(kRemoveDriverKey, {}).status, STATUS_SUCCESS);
  EXPECT_EQ(MacBlock.FilterOptions, 0u);
  ASSERT_EQ(SetTable(without).status, STATUS_SUCCESS);
  EXPECT_EQ(MacBlock.FilterOptions, 0u);
}

TEST_F(FilterTableTest, SmallTablePrintsItsHeaderAndEachRow) {
  Open(DBG_IOCTL);
  AgentRow subnet = Rule(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 6, 80, SubnetFlagPort | SubnetFlagResetUnknown,
                           {Ip(10, 0, 0, 1), Ip(10, 0, 0, 2)});
  // A range row keeps host order; the line swaps it like any address.
  AgentRow range = Rule(0xC0A8010A, 0xC0A80114, 17, 53, SubnetFlagRange | SubnetFlagProtocol | SubnetFlagKeepState,
                          {Ip(192, 168, 1, 11)});
  range.numExcluded = 25;
  subnet.length = 80;
  AgentTable table;
  table.rows = {subnet, range};
  Reply reply = SetTable(table);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.lines,
            Dispatched({
                "==>IoctlSetFilterTable\n",
                "Filter Port = 9000, Control Port = 9001, Num Entries = 2\n",
                "Passthru Port = 9002, Tunnel Port = 9003\n",
                "Subnet Filter[0]: Length = 80, DestIpSubnet = 0x0A000000, DestIpSubnetMask = 0xFF000000\n",
                "Subnet Filter[0]: Flags = 0x00000002, Protocol = 6, Port = 0x0050, # excluded = 2\n",
                "Subnet Filter[1]: Length = 64, DestIpSubnet = 0x0A01A8C0, DestIpSubnetMask = 0x1401A8C0\n",
                "Subnet Filter[1]: Flags = 0x00040001, Protocol = 17, Port = 0x0035, # excluded = 25\n",
                "<== IoctlSetFilterTable done\n",
            }));
}

}  // namespace
}  // namespace vyraim_test
