// The adapter table and filter table queries: their exact layouts, their
// size rules, and the adapters they use while those come and go.
#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "control_fixture.h"

namespace vyraim_test {
namespace {

using Lines = std::vector<std::string>;

class TableQueryTest : public ControlTest {
 protected:
  // The record the adapter table gives for Adapter, built from what the
  // host was told and the description the plug-in writes.
  static std::vector<uint8_t> Record(const hostsim::BindingSetup& binding, const ADAPTER* adapter) {
    const std::string description = km::FormatDebugF("Adapter: 0x%p", static_cast<const void*>(adapter));
    const size_t n = binding.name.size(), d = description.size();
    std::vector<uint8_t> r(36 + n + d, kFill);
    PutLe32(r, 0, static_cast<uint32_t>(36 + n + d));
    std::copy(binding.mac.begin(), binding.mac.end(), r.begin() + 4);  // bytes 10-11 are not written
    PutLe32(r, 12, binding.ips.empty() ? 0 : binding.ips[0]);
    PutLe32(r, 16, 32);
    PutLe32(r, 20, static_cast<uint32_t>(n + 2));
    PutLe32(r, 24, static_cast<uint32_t>(32 + n + 2));
    PutLe32(r, 28, static_cast<uint32_t>(d + 2));
    std::copy(binding.name.begin(), binding.name.end(), r.begin() + 32);
    r[32 + n] = r[33 + n] = 0;
    std::copy(description.begin(), description.end(), r.begin() + static_cast<ptrdiff_t>(34 + n));
    r[34 + n + d] = r[35 + n + d] = 0;
    return r;
  }

  static std::vector<uint8_t> Header(uint32_t adapters) {
    std::vector<uint8_t> h(12);
    PutLe32(h, 0, 12);
    PutLe32(h, 4, adapters);
    PutLe32(h, 8, 12);
    return h;
  }

  static std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts, size_t size) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
    out.resize(size, kFill);
    return out;
  }

  // The binding of each adapter of the list, in list order.
  static std::vector<std::pair<hostsim::BindingSetup, ADAPTER*>> InListOrder(
      std::initializer_list<hostsim::BindingSetup> wanted) {
    std::vector<std::pair<hostsim::BindingSetup, ADAPTER*>> out;
    for (ADAPTER* a = AdapterList; a != nullptr; a = a->Next) {
      for (const hostsim::BindingSetup& s : wanted) {
        if (hostsim::FindBinding(s.adapter) == a->BindingHandle) out.emplace_back(s, a);
      }
    }
    return out;
  }
};

// A name of 10 characters; the description is "Adapter: 0x" and 16 digits.
const hostsim::BindingSetup kEth0 = {"eth0", {0x02, 0x10, 0x20, 0x30, 0x40, 0x01}, "NIC-eth0-A", {0x0500000A}, true};
const hostsim::BindingSetup kEth1 = {"eth1", {0x02, 0x10, 0x20, 0x30, 0x40, 0x02}, "Second adapter eth1", {}, true};

TEST_F(TableQueryTest, AdapterTableHasARecordPerAdapterInListOrder) {
  Open(DBG_IOCTL, {kEth0, kEth1});
  auto adapters = InListOrder({kEth0, kEth1});
  ASSERT_EQ(adapters.size(), 2u);
  std::vector<uint8_t> first = Record(adapters[0].first, adapters[0].second);
  std::vector<uint8_t> second = Record(adapters[1].first, adapters[1].second);
  const std::vector<uint8_t> eth0 = Record(kEth0, AdapterOf("eth0"));
  ASSERT_EQ(eth0.size(), 73u);  // 36 + 10 + 27
  EXPECT_EQ(GetLe32(eth0, 20), 12u);
  EXPECT_EQ(GetLe32(eth0, 24), 44u);
  EXPECT_EQ(GetLe32(eth0, 28), 29u);

  const size_t total = 12 + first.size() + second.size();
  Reply reply = Send(kGetAdapterTable, {}, total + 8);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, total);
  EXPECT_EQ(reply.out, Join({Header(2), first, second}, total + 8));
  EXPECT_EQ(reply.lines, Dispatched({"==>IoctlGetAdapterTable\n", "<== IoctlGetAdapterTable\n"}));
}

TEST_F(TableQueryTest, AdapterTableKeepsTheRecordsThatFitAndTellsWhatTheNextNeeds) {
  Open(DBG_IOCTL, {kEth0, kEth1});
  auto adapters = InListOrder({kEth0, kEth1});
  ASSERT_EQ(adapters.size(), 2u);
  const std::vector<uint8_t> first = Record(adapters[0].first, adapters[0].second);
  const std::vector<uint8_t> second = Record(adapters[1].first, adapters[1].second);
  const size_t one = 12 + first.size(), both = one + second.size();
  auto tooSmall = [](size_t have, size_t need) {
    return Dispatched({"==>IoctlGetAdapterTable\n",
                       km::FormatDebugF("Output buffer too small: input %zu needs %zu\n", have, need),
                       "<== IoctlGetAdapterTable\n"});
  };
  struct Case {
    size_t outSize;
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<uint8_t> out;
    Lines lines;
  };
  const Case cases[] = {
      {11, STATUS_BUFFER_TOO_SMALL, 11, std::vector<uint8_t>(11, kFill),
       Dispatched({"==>IoctlGetAdapterTable\n", "Output buffer too small: 11\n", "<== IoctlGetAdapterTable\n"})},
      {12, STATUS_BUFFER_TOO_SMALL, one, Header(0), tooSmall(12, one)},
      {one - 1, STATUS_BUFFER_TOO_SMALL, one, Join({Header(0)}, one - 1), tooSmall(one - 1, one)},
      {one, STATUS_BUFFER_TOO_SMALL, both, Join({Header(1), first}, one), tooSmall(one, both)},
      {both - 1, STATUS_BUFFER_TOO_SMALL, both, Join({Header(1), first}, both - 1), tooSmall(both - 1, both)},
      {both, STATUS_SUCCESS, both, Join({Header(2), first, second}, both),
       Dispatched({"==>IoctlGetAdapterTable\n", "<== IoctlGetAdapterTable\n"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outSize);
    Reply reply = Send(kGetAdapterTable, {}, c.outSize);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.information, c.information);
    EXPECT_EQ(reply.out, c.out);
    EXPECT_EQ(reply.lines, c.lines);
  }
}

TEST_F(TableQueryTest, AdapterTableWithoutAdaptersIsAnEmptyHeaderAndAFailure) {
  Open(DBG_IOCTL);
  Reply reply = Send(kGetAdapterTable, {}, 16);
  EXPECT_EQ(reply.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(reply.information, 12u);
  EXPECT_EQ(reply.out, Join({Header(0)}, 16));
}

// The adapter being written is unbound from inside the query, at the moment
// its Lock is taken: its record must still be whole, and the walk goes on
// with the adapter that followed it. Without a reference the record would
// be written from freed memory (AddressSanitizer reports it).
TEST_F(TableQueryTest, AdapterUnboundWhileItsRecordIsWrittenStaysUntilTheQueryLetsGo) {
  Open(DBG_LOCKS, {kEth0, kEth1});
  auto adapters = InListOrder({kEth0, kEth1});
  ASSERT_EQ(adapters.size(), 2u);
  const std::vector<uint8_t> first = Record(adapters[0].first, adapters[0].second);
  const std::vector<uint8_t> second = Record(adapters[1].first, adapters[1].second);
  const std::string victim = adapters[0].first.adapter;
  const std::string lockTaken = km::FormatDebugF("Spinlock: %p acquired in table_queries.cpp",
                                                 static_cast<void*>(&adapters[0].second->Lock));
  bool removed = false;
  km::DebugSetEcho([&](const std::string& line) {
    if (removed || !line.starts_with(lockTaken)) return;
    removed = true;
    EXPECT_TRUE(hostsim::RemoveBinding(victim));
  });
  const size_t both = 12 + first.size() + second.size();
  Reply reply = Send(kGetAdapterTable, {}, both);
  km::DebugSetEcho({});
  EXPECT_TRUE(removed);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.out, Join({Header(2), first, second}, both));
  EXPECT_EQ(AdapterCount, 1u);
  EXPECT_EQ(AdapterList, adapters[1].second);
}

// Unbinding the adapter being written and the one after it leaves the walk
// nowhere to go on from: it starts over, and so does the answer, which then
// lists the one adapter left, once.
TEST_F(TableQueryTest, AdapterTableStartsOverWhenTheWalkLosesItsPlace) {
  const hostsim::BindingSetup kEth2 = {"eth2", {0x02, 0x10, 0x20, 0x30, 0x40, 0x03}, "eth2", {0x0502000A}, true};
  Open(DBG_LOCKS, {kEth0, kEth1, kEth2});
  auto adapters = InListOrder({kEth0, kEth1, kEth2});
  ASSERT_EQ(adapters.size(), 3u);
  const std::vector<uint8_t> last = Record(adapters[2].first, adapters[2].second);
  const std::string lockTaken = km::FormatDebugF("Spinlock: %p acquired in table_queries.cpp",
                                                 static_cast<void*>(&adapters[0].second->Lock));
  bool removed = false;
  km::DebugSetEcho([&](const std::string& line) {
    if (removed || !line.starts_with(lockTaken)) return;
    removed = true;
    EXPECT_TRUE(hostsim::RemoveBinding(adapters[0].first.adapter));
    EXPECT_TRUE(hostsim::RemoveBinding(adapters[1].first.adapter));
  });
  Reply reply = Send(kGetAdapterTable, {}, 512);
  km::DebugSetEcho({});
  EXPECT_TRUE(removed);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, 12 + last.size());
  std::vector<uint8_t> head(reply.out.begin(), reply.out.begin() + 12);
  EXPECT_EQ(head, Header(1));
  EXPECT_EQ(std::vector<uint8_t>(reply.out.begin() + 12, reply.out.begin() + 12 + static_cast<ptrdiff_t>(last.size())),
            last);
}

TEST_F(TableQueryTest, FilterTableComesBackInItsStoredForm) {
  Open(DBG_IOCTL);
  AgentRow subnet = Rule(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 6, 80, SubnetFlagPort | SubnetFlagResetUnknown);
  subnet.length = 80;
  AgentRow range = Rule(0xC0A8010A, 0xC0A80114, 17, 53, SubnetFlagRange | SubnetFlagProtocol | SubnetFlagKeepState);
  for (uint8_t i = 1; i <= 10; i++) range.excluded.push_back(Ip(192, 168, 1, i));
  range.numExcluded = 25;
  AgentTable table;
  table.agentMac = {0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
  table.offset = 48;
  table.rows = {subnet, range};
  ASSERT_EQ(SetTable(table).status, STATUS_SUCCESS);

  const size_t needed = 32 + 2 * 64;
  Reply reply = Send(kGetFilterTable, {}, needed + 8);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, needed);
  std::vector<uint8_t> expected(needed + 8, kFill);
  PutLe32(expected, 0, 32);
  PutBe16(expected, 4, 9000);
  PutBe16(expected, 6, 9001);
  PutBe16(expected, 8, 9002);
  PutBe16(expected, 10, 9003);
  PutLe32(expected, 12, 2);
  PutLe32(expected, 16, 32);
  PutLe32(expected, 20, table.agentIp);
  std::copy(table.agentMac.begin(), table.agentMac.end(), expected.begin() + 24);  // 30-31 stay as they were
  std::vector<uint8_t> rows = RowBytes(subnet, true);
  std::vector<uint8_t> second = RowBytes(range, true);
  rows.insert(rows.end(), second.begin(), second.end());
  std::copy(rows.begin(), rows.end(), expected.begin() + 32);
  EXPECT_EQ(reply.out, expected);
  EXPECT_EQ(reply.lines, Dispatched({"==>IoctlGetFilterTable\n", "<== IoctlGetFilterTable\n"}));
}

TEST_F(TableQueryTest, FilterTableNeedsRoomForEveryRow) {
  Open(DBG_IOCTL);
  struct Case {
    size_t rows;
    size_t outSize;
    NTSTATUS status;
    ULONG_PTR information;
  };
  const Case cases[] = {
      {0, 32, STATUS_SUCCESS, 32},
      {0, 31, STATUS_BUFFER_TOO_SMALL, 31},
      {3, 32 + 3 * 64 - 1, STATUS_BUFFER_TOO_SMALL, 32 + 3 * 64 - 1},
      {3, 32 + 3 * 64, STATUS_SUCCESS, 32 + 3 * 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.outSize << " bytes");
    AgentTable table;
    for (size_t i = 0; i < c.rows; i++) {
      table.rows.push_back(Rule(Ip(10, static_cast<uint8_t>(i), 0, 0), Ip(255, 255, 0, 0), 6, 443, SubnetFlagPort));
    }
    ASSERT_EQ(SetTable(table).status, STATUS_SUCCESS);
    Reply reply = Send(kGetFilterTable, {}, c.outSize);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.information, c.information);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(GetLe32(reply.out, 12), c.rows);
    } else {
      EXPECT_EQ(reply.out, std::vector<uint8_t>(c.outSize, kFill));
      EXPECT_EQ(reply.lines,
                Dispatched({"==>IoctlGetFilterTable\n", km::FormatDebugF("Output buffer too small: %zu\n", c.outSize),
                            "<== IoctlGetFilterTable\n"}));
    }
  }
}

// Tables replaced while the agent reads them back: every answer is one of
// the two tables whole, never a mix.
TEST_F(TableQueryTest, FilterTableIsNeverReadHalfReplaced) {
  Open(0, {kEth0});
  AgentTable small, large;
  small.filterPort = 1111;
  for (uint8_t i = 0; i < 3; i++) small.rows.push_back(Rule(Ip(10, i, 0, 0), Ip(255, 255, 0, 0), 6, 80, SubnetFlagProtocol));
  large.filterPort = 2222;
  large.agentIp = Ip(172, 16, 9, 9);
  for (uint8_t i = 0; i < 40; i++) {
    large.rows.push_back(Rule(Ip(10, 200, i, 0), Ip(255, 255, 255, 0), 17, 53, SubnetFlagPort));
  }
  auto answer = [&](const AgentTable& t) {
    EXPECT_EQ(SetTable(t).status, STATUS_SUCCESS);
    Reply r = Send(kGetFilterTable, {}, 32 + 64 * 40);
    r.out.resize(r.information);
    return r.out;
  };
  const std::vector<uint8_t> smallOut = answer(small), largeOut = answer(large);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    km::UserHandle handle;
    ASSERT_EQ(km::UserOpen("\\\\.\\Vyraim", &handle), STATUS_SUCCESS);
    std::vector<uint8_t> none;
    const std::vector<uint8_t> a = Encode(small), b = Encode(large);
    for (int i = 0; i < 300; i++) {
      EXPECT_EQ(km::UserDeviceIoControl(handle, kSetFilterTable, i % 2 ? a : b, &none).status, STATUS_SUCCESS);
    }
    done = true;
    km::UserClose(&handle);
  });
  int reads = 0;
  while (!done || reads < 50) {
    std::vector<uint8_t> out(32 + 64 * 40, kFill);
    km::IoctlResult result = km::UserDeviceIoControl(handle_, kGetFilterTable, {}, &out);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    out.resize(result.information);
    ASSERT_TRUE(out == smallOut || out == largeOut) << "read " << reads;
    reads++;
  }
  writer.join();
}

// Adapters bound and unbound while the agent reads the adapter table and
// sets tables (which clear every adapter): every answer holds whole
// records, and each reference the requests took is given back, or the
// unbound adapters would never be freed.
TEST_F(TableQueryTest, AdapterWalksStaySoundWhileAdaptersComeAndGo) {
  Open(0, {kEth0, kEth1});
  std::atomic<bool> done{false};
  std::thread binder([&] {
    for (int i = 0; i < 40; i++) {
      hostsim::AddBinding({"eth2", {0x02, 0, 0, 0, 0, 3}, "Third", {Ip(10, 0, 2, 5)}, true});
      hostsim::AddBinding({"eth3", {0x02, 0, 0, 0, 0, 4}, "Fourth adapter", {}, true});
      hostsim::RemoveBinding(i % 2 ? "eth2" : "eth3");
      hostsim::RemoveBinding(i % 2 ? "eth3" : "eth2");
    }
    done = true;
  });
  std::thread tables([&] {
    km::UserHandle handle;
    ASSERT_EQ(km::UserOpen("\\\\.\\Vyraim", &handle), STATUS_SUCCESS);
    AgentTable t;
    t.rows = {Rule(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 6, 80, SubnetFlagPort)};
    const std::vector<uint8_t> input = Encode(t);
    std::vector<uint8_t> none;
    while (!done) EXPECT_EQ(km::UserDeviceIoControl(handle, kSetFilterTable, input, &none).status, STATUS_SUCCESS);
    km::UserClose(&handle);
  });
  int reads = 0;
  while (!done || reads < 50) {
    std::vector<uint8_t> out(1024, kFill);
    km::IoctlResult result = km::UserDeviceIoControl(handle_, kGetAdapterTable, {}, &out);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    ASSERT_LE(result.information, out.size());
    const uint32_t count = GetLe32(out, 4);
    ASSERT_GE(count, 2u);
    ASSERT_LE(count, 4u);
    size_t at = 12;
    for (uint32_t i = 0; i < count; i++) {
      const uint32_t length = GetLe32(out, at);
      const uint32_t n = GetLe32(out, at + 20) - 2, d = GetLe32(out, at + 28) - 2;
      ASSERT_EQ(length, 36 + n + d) << "record " << i;
      EXPECT_EQ(out[at + 32 + n], 0);
      EXPECT_EQ(out[at + 34 + n + d], 0);
      at += length;
    }
    EXPECT_EQ(at, result.information);
    reads++;
  }
  binder.join();
  tables.join();
  EXPECT_EQ(AdapterCount, 2u);
}

}  // namespace
}  // namespace vyraim_test
