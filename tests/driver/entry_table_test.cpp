// The connection table: handles and their skips, the three match modes,
// SIC templates, eviction, ageing, held packets, and walks that stay sound
// while an announcement has released the adapter's Lock.
#include <arpa/inet.h>

#include <cstdio>
#include <functional>
#include <random>
#include <set>

#include "adapter_fixture.h"
#include "base/clock.h"
#include "entry_index_check.h"
#include "packet_checks.h"

namespace vyraim_test {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr size_t kTypeOffset = 14 + 20 + 8 + 16;  // Type in the message body

// A connection record's template: zero-filled, the tuple as stored.
FILTER Connection(uint8_t protocol, uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort) {
  FILTER t{};
  t.Protocol = protocol;
  t.EntryProtocol = protocol;
  t.SrcIpAddr = src;
  t.SrcPort = htons(srcPort);
  t.DstIpAddr = dst;
  t.DstPort = htons(dstPort);
  return t;
}

FILTER Sic(uint8_t protocol, uint32_t sicIp, uint16_t sicPort, uint16_t localSvrPort, uint16_t handle = 0) {
  FILTER t{};
  t.Protocol = protocol;
  t.EntryProtocol = protocol;
  t.Flags = FILTER_SIC;
  t.SIC_IP = sicIp;
  t.SIC_PORT = htons(sicPort);
  t.SIC_LocalSvrPort = htons(localSvrPort);
  t.Handle = htons(handle);
  return t;
}

class EntryTableTest : public AdapterTest {
 public:  // the rows of a table reach the helpers through a reference
  void SetUp() override {
    AdapterTest::SetUp();
    LoadWith(0x0, {Binding("eth0", 1, Ip(10, 0, 0, 5))});
    a_ = AdapterOf("eth0");
  }

  void TearDown() override {
    hostsim::SetObserver({});
    ExpectListsWhole();
    AdapterTest::TearDown();
  }

  // Announcements become frames once the agent's address is known.
  static void AgentKnown(bool known) { MacBlock.AgentIpAddr = known ? Ip(10, 9, 9, 9) : 0; }

  FILTER* Add(const FILTER& t, ADAPTER* adapter = nullptr) {
    if (adapter == nullptr) adapter = a_;
    RecursiveLockAcquire(&adapter->Lock);
    FILTER* entry = FilterAddEntry(adapter, &t);
    RecursiveLockRelease(&adapter->Lock);
    return entry;
  }
  FILTER* Search(const FILTER& key) {
    RecursiveLockAcquire(&a_->Lock);
    FILTER* entry = FilterSearch(a_, &key);
    RecursiveLockRelease(&a_->Lock);
    return entry;
  }
  void Remove(FILTER* entry) {
    RecursiveLockAcquire(&a_->Lock);
    FilterRemoveEntry(a_, entry);
    RecursiveLockRelease(&a_->Lock);
  }
  void Clear() {
    RecursiveLockAcquire(&a_->Lock);
    FilterClearEntries(a_);
    RecursiveLockRelease(&a_->Lock);
  }

  std::vector<FILTER*> Active() const {
    std::vector<FILTER*> out;
    for (FILTER* f = a_->FilterTable.FilterList; f != nullptr && out.size() <= FILTER_POOL_SIZE; f = f->Next) {
      out.push_back(f);
    }
    return out;
  }
  bool IsActive(const FILTER* entry) const {
    for (FILTER* f : Active()) {
      if (f == entry) return true;
    }
    return false;
  }

  // Every record on exactly one list, the active one linked both ways, the
  // free one with Prev none.
  void ExpectListsWhole() const {
    std::set<const FILTER*> seen;
    const FILTER* previous = nullptr;
    for (const FILTER* f = a_->FilterTable.FilterList; f != nullptr; f = f->Next) {
      ASSERT_TRUE(seen.insert(f).second) << "active list loops";
      EXPECT_EQ(f->Prev, previous);
      previous = f;
    }
    for (const FILTER* f = a_->FilterTable.FilterFreeList; f != nullptr; f = f->Next) {
      ASSERT_TRUE(seen.insert(f).second) << "a record on both lists, or the free list loops";
      EXPECT_EQ(f->Prev, nullptr);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(FILTER_POOL_SIZE));
  }

  // Types of the announcements indicated so far.
  static std::vector<USHORT> Announced() {
    std::vector<USHORT> types;
    for (const hostsim::Event& e : EventsOf(hostsim::EventKind::Up)) {
      if (e.frame.size() >= kTypeOffset + 2) {
        types.push_back(static_cast<USHORT>(e.frame[kTypeOffset] | e.frame[kTypeOffset + 1] << 8));
      }
    }
    return types;
  }

  static void AdvanceSeconds(int64_t seconds) { km::ClockAdvance(seconds * km::kTicksPerSecond); }

  ADAPTER* a_ = nullptr;
};

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

TEST_F(EntryTableTest, HandlesRunFrom8192AndSkipTheReservedPorts) {
  struct Case {
    const char* why;
    uint16_t controlPort, tunnelPort;  // host order; 0 = no filter table
    uint16_t start;                    // NextHandle before the first add; 0 = as loaded
    std::vector<uint16_t> handles;
  } cases[] = {
      {"the first handle after load is 8192, then 8193", 0, 0, 0, {8192, 8193}},
      {"the control and tunnel ports are skipped", 9000, 9010, 8999, {8999, 9011, 9012}},
      {"the SIC ports are skipped", 9000, 9010, 46779, {46779, 56781}},
      {"after 65535 the handles start again at 8192", 9000, 9010, 65535, {65535, 8192, 8193}},
      {"a control range up to 65535 wraps to 8192", 60000, 65535, 59999, {59999, 8192}},
      {"a range inside the SIC ports is skipped with them", 50000, 50010, 46779, {46779, 56781}},
      {"the SIC skip never lands in the control range", 56000, 57000, 46779, {46779, 57001}},
      {"the wrap never lands in the control range", 8000, 9000, 65535, {65535, 9001}},
  };
  AgentKnown(false);
  for (const Case& c : cases) {
    MacBlock.ControlPort = htons(c.controlPort);
    MacBlock.TunnelPort = htons(c.tunnelPort);
    if (c.start != 0) NextHandle = c.start;
    for (uint16_t expected : c.handles) {
      FILTER* entry = Add(Connection(kTcp, Ip(10, 0, 0, 5), 40000, Ip(1, 2, 3, 4), 443));
      ASSERT_NE(entry, nullptr) << c.why;
      EXPECT_EQ(ntohs(entry->Handle), expected) << c.why;
      EXPECT_EQ(entry->ProxyPort, entry->Handle) << c.why;
    }
    Clear();
  }
}

TEST_F(EntryTableTest, ReloadStartsTheHandlesAgain) {
  NextHandle = 30000;
  Unload();
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  a_ = AdapterOf("eth0");
  EXPECT_EQ(NextHandle, FILTER_FIRST_HANDLE);
}

// ---------------------------------------------------------------------------
// Adding and searching
// ---------------------------------------------------------------------------

// A connection template gets a handle, pending and an announcement; a SIC
// template keeps what it brings and is added silently.
TEST_F(EntryTableTest, SicTemplatesKeepTheirFieldsAndSendNothing) {
  AgentKnown(true);
  FILTER connection = Connection(kTcp, Ip(10, 0, 0, 5), 40000, Ip(1, 2, 3, 4), 443);
  connection.SIC_IP = Ip(9, 9, 9, 9);  // not a SIC template: these go
  connection.SIC_PORT = htons(47000);
  connection.SIC_LocalSvrPort = htons(80);
  connection.Handle = htons(77);
  const FILTER sic = Sic(kTcp, Ip(10, 9, 9, 9), 47000, 8080, 1234);
  struct Case {
    const char* why;
    FILTER t;
    USHORT handle;  // host order
    ULONG sicIp;
    USHORT sicPort, localSvrPort, proxyPort;
    bool pending;
    std::vector<USHORT> announced;
    USHORT nextHandle;
  } cases[] = {
      {"a connection record gets the next handle, is pending and announced", connection, 8192, 0, 0, 0,
       htons(8192), true, {0}, 8193},
      {"a SIC record keeps handle, SIC fields and ProxyPort 0; the handles stay", sic, 1234, Ip(10, 9, 9, 9),
       htons(47000), htons(8080), 0, false, {}, 8193},
  };
  for (const Case& c : cases) {
    hostsim::ClearEvents();
    FILTER* entry = Add(c.t);
    ASSERT_NE(entry, nullptr) << c.why;
    EXPECT_EQ(ntohs(entry->Handle), c.handle) << c.why;
    EXPECT_EQ(entry->SIC_IP, c.sicIp) << c.why;
    EXPECT_EQ(entry->SIC_PORT, c.sicPort) << c.why;
    EXPECT_EQ(entry->SIC_LocalSvrPort, c.localSvrPort) << c.why;
    EXPECT_EQ(entry->ProxyPort, c.proxyPort) << c.why;
    EXPECT_EQ((entry->Flags & FILTER_PENDING) != 0, c.pending) << c.why;
    EXPECT_EQ(entry->SrcIpAddr, c.t.SrcIpAddr) << c.why;
    EXPECT_EQ(entry->LastUsed, SecondsClock()) << c.why;
    EXPECT_EQ(Announced(), c.announced) << c.why;
    EXPECT_EQ(NextHandle, c.nextHandle) << c.why;
  }
  Clear();
}

// The list is in ascending order of Protocol and the stored handle bytes read
// little endian; an equal key goes before the records it equals.
TEST_F(EntryTableTest, TheListIsOrderedByHandleBytesThenProtocol) {
  FILTER* udp1 = Add(Sic(kUdp, Ip(1, 1, 1, 1), 1, 0, 0x0100));  // stored bytes 01 00: key 0x00010011
  FILTER* tcp1 = Add(Sic(kTcp, Ip(1, 1, 1, 1), 2, 0, 0x0100));  // key 0x00010006
  FILTER* tcp256 = Add(Sic(kTcp, Ip(1, 1, 1, 1), 3, 0, 0x0001)); // stored 00 01: key 0x01000006
  FILTER* udp0 = Add(Sic(kUdp, Ip(1, 1, 1, 1), 4, 0, 0x0000));  // key 0x00000011
  FILTER* tcp1b = Add(Sic(kTcp, Ip(1, 1, 1, 1), 5, 0, 0x0100));  // equal to tcp1: before it
  EXPECT_EQ(Active(), (std::vector<FILTER*>{udp0, tcp1b, tcp1, udp1, tcp256}));
  Clear();
}

TEST_F(EntryTableTest, SearchesMatchInTheirModesInOrder) {
  AgentKnown(false);
  FILTER* connection = Add(Connection(kTcp, Ip(10, 0, 0, 5), 40000, Ip(1, 2, 3, 4), 443));
  ASSERT_NE(connection, nullptr);
  const USHORT handle = connection->Handle;
  // A SIC record with the connection's handle, protocol and tuple lies
  // before it in the list and must still not be found by handle or tuple.
  FILTER sicTemplate = Sic(kTcp, Ip(10, 9, 9, 9), 47000, 8080, ntohs(handle));
  sicTemplate.SrcIpAddr = connection->SrcIpAddr;
  sicTemplate.SrcPort = connection->SrcPort;
  sicTemplate.DstIpAddr = connection->DstIpAddr;
  sicTemplate.DstPort = connection->DstPort;
  FILTER* sic = Add(sicTemplate);
  ASSERT_EQ(Active(), (std::vector<FILTER*>{sic, connection}));

  auto key = [&](ULONG flags) {
    FILTER k{};
    k.Flags = flags;
    return k;
  };
  auto byHandle = [&](USHORT h) {
    FILTER k = key(FILTER_MATCH_HANDLE);
    k.Handle = h;
    return k;
  };
  auto byTuple = [&](uint16_t srcPort) {
    FILTER k = Connection(kUdp, Ip(10, 0, 0, 5), srcPort, Ip(1, 2, 3, 4), 443);  // Protocol is not compared
    k.Flags = FILTER_MATCH_TUPLE;
    return k;
  };
  auto bySic = [&](uint16_t port, uint16_t localSvrPort) {
    FILTER k = Sic(0, Ip(10, 9, 9, 9), port, localSvrPort);
    return k;
  };
  auto with = [](FILTER k, ULONG flags) {
    k.Flags |= flags;
    return k;
  };
  FILTER unknownHandleKnownTuple = byTuple(40000);
  unknownHandleKnownTuple.Flags = FILTER_MATCH_HANDLE | FILTER_MATCH_TUPLE;
  unknownHandleKnownTuple.Handle = htons(1);
  FILTER knownHandleUnknownTuple = byTuple(1);
  knownHandleUnknownTuple.Flags = FILTER_MATCH_HANDLE | FILTER_MATCH_TUPLE;
  knownHandleUnknownTuple.Handle = handle;
  struct Case {
    const char* why;
    FILTER key;
    FILTER* found;
  } cases[] = {
      {"the handle finds the connection record, never the SIC record", byHandle(handle), connection},
      {"an unknown handle finds nothing", byHandle(htons(1)), nullptr},
      {"the tuple finds the connection record, whatever the protocol", byTuple(40000), connection},
      {"another source port finds nothing", byTuple(40001), nullptr},
      {"a SIC key without a local port matches any", bySic(47000, 0), sic},
      {"a SIC key with the record's local port matches", bySic(47000, 8080), sic},
      {"a SIC key with another local port finds nothing", bySic(47000, 8081), nullptr},
      {"another SIC port finds nothing", bySic(47001, 0), nullptr},
      {"the handle bit decides before the tuple (unknown handle)", unknownHandleKnownTuple, nullptr},
      {"the handle bit decides before the tuple (known handle)", knownHandleUnknownTuple, connection},
      {"the tuple bit decides before the SIC bit", with(bySic(47000, 0), FILTER_MATCH_TUPLE), nullptr},
      {"a key without a mode bit matches nothing", key(0), nullptr},
  };
  for (const Case& c : cases) {
    AdvanceSeconds(1);
    FILTER* found = Search(c.key);
    EXPECT_EQ(found, c.found) << c.why;
    if (found != nullptr) {
      EXPECT_EQ(found->LastUsed, SecondsClock()) << c.why;
    }
  }
  Clear();
}

TEST_F(EntryTableTest, SearchesTraceTheKeyAndEachRecordTested) {
  AgentKnown(false);
  FILTER* entry = Add(Connection(kTcp, Ip(10, 0, 0, 5), 40000, Ip(1, 2, 3, 4), 443));
  FILTER key = Connection(kTcp, Ip(10, 0, 0, 5), 40001, Ip(1, 2, 3, 4), 443);
  key.Flags = FILTER_MATCH_TUPLE;
  km::DebugClear();
  SetDebugFlags(DBG_CLASSIFY);
  EXPECT_EQ(Search(key), nullptr);
  SetDebugFlags(0);
  char pointer[2][32];
  std::snprintf(pointer[0], sizeof pointer[0], "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a_)));
  std::snprintf(pointer[1], sizeof pointer[1], "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entry)));
  char handle[8];
  std::snprintf(handle, sizeof handle, "%04x", entry->Handle);
  EXPECT_EQ(km::DebugRecords(),
            (std::vector<std::string>{
                std::string("Searching Adapter ") + pointer[0] +
                    " for: 0500000a:40001 --> 04030201:443 Protocol=6 Handle = 0000\n",
                std::string("Checking filter ") + pointer[1] +
                    ": Flags=00000008, SIC_IP=00000000, 0a000005:40000 --> 01020304:443  Protocol=6 Handle = " +
                    handle + "\n"}));
  Clear();
}

TEST_F(EntryTableTest, TableOperationsTraceEntryAndExit) {
  AgentKnown(false);
  km::DebugClear();
  SetDebugFlags(DBG_FILTER);
  FILTER* entry = Add(Connection(kTcp, Ip(10, 0, 0, 5), 40000, Ip(1, 2, 3, 4), 443));
  Remove(entry);
  SetDebugFlags(0);
  // The table's own traces; the announcements trace theirs.
  std::vector<std::string> traces;
  for (const std::string& line : km::DebugRecords()) {
    if ((line.rfind("==>", 0) == 0 || line.rfind("<==", 0) == 0) &&
        line.find("FilterSendControlMessageUDP") == std::string::npos) {
      traces.push_back(line);
    }
  }
  EXPECT_EQ(traces,
            (std::vector<std::string>{"==> FilterAddEntry\n", "<== FilterAddEntry\n", "==>FilterRemoveEntry\n",
                                      "==>FilterRemovePackets\n", "<==FilterRemovePackets\n",
                                      "<==FilterRemoveEntry\n"}));
}

// ---------------------------------------------------------------------------
// Eviction
// ---------------------------------------------------------------------------

TEST_F(EntryTableTest, AFullTableEvictsTheIdlestUdpRecordThenTheIdlestTcp) {
  struct Case {
    const char* why;
    int udpRecords;        // added one second after the TCP records
    bool messagePrinted;   // no UDP record to evict
  } cases[] = {
      {"a UDP record goes although a TCP record has been idle longer", 3, false},
      {"with only TCP records the TCP record idle longest goes, with a message", 0, true},
  };
  const std::string message = "FilterLRURemoveEntry: Unexpected Didn't find any UDP filter entry to remove\n";
  for (const Case& c : cases) {
    AgentKnown(false);
    // The oldest of all: TCP, answered so that ageing leaves it.
    FILTER* oldestTcp = Add(Connection(kTcp, Ip(10, 0, 0, 5), 1, Ip(1, 2, 3, 4), 443));
    AdvanceSeconds(1);
    FILTER* oldestUdp = nullptr;
    for (int i = 0; i < c.udpRecords; i++) {
      FILTER* udp = Add(Connection(kUdp, Ip(10, 0, 0, 5), static_cast<uint16_t>(2 + i), Ip(1, 2, 3, 4), 53));
      if (oldestUdp == nullptr) oldestUdp = udp;
      AdvanceSeconds(1);
    }
    for (int i = 1 + c.udpRecords; i < FILTER_POOL_SIZE; i++) {
      Add(Connection(kTcp, Ip(10, 0, 0, 5), static_cast<uint16_t>(1000 + i), Ip(1, 2, 3, 4), 443));
    }
    for (FILTER* f : Active()) f->Flags &= ~FILTER_PENDING;
    ASSERT_EQ(a_->FilterTable.FilterFreeList, nullptr) << c.why;
    FILTER* victim = c.udpRecords > 0 ? oldestUdp : oldestTcp;
    const USHORT victimHandle = victim->Handle;

    AgentKnown(true);
    hostsim::ClearEvents();
    km::DebugClear();
    FILTER* added = Add(Connection(kTcp, Ip(10, 0, 0, 5), 60000, Ip(5, 6, 7, 8), 80));
    EXPECT_EQ(added, victim) << c.why << ": the evicted record is the one handed out";
    EXPECT_NE(added->Handle, victimHandle) << c.why;
    EXPECT_EQ(Active().size(), static_cast<size_t>(FILTER_POOL_SIZE)) << c.why;
    EXPECT_EQ(Printed(message), c.messagePrinted) << c.why;
    EXPECT_EQ(Announced(), (std::vector<USHORT>{1, 0})) << c.why << ": removed, then added";
    AgentKnown(false);
    hostsim::Flush();
    Clear();
  }
}

TEST_F(EntryTableTest, EqualAgesEvictTheRecordFurtherAlongTheList) {
  AgentKnown(false);
  for (int i = 0; i < FILTER_POOL_SIZE; i++) {
    Add(Sic(kUdp, Ip(10, 9, 9, 9), static_cast<uint16_t>(1 + i), 0, static_cast<uint16_t>(i)));
  }
  FILTER* last = Active().back();
  EXPECT_EQ(Add(Sic(kUdp, Ip(10, 9, 9, 9), 9999, 0, 0)), last);
  Clear();
}

TEST_F(EntryTableTest, NothingToEvictAddsNothing) {
  // Every record is taken by someone else's removal in flight: none is
  // active and none is free.
  FILTER* taken = a_->FilterTable.FilterFreeList;
  a_->FilterTable.FilterFreeList = nullptr;
  km::DebugClear();
  EXPECT_EQ(Add(Connection(kTcp, Ip(10, 0, 0, 5), 1, Ip(1, 2, 3, 4), 443)), nullptr);
  const std::vector<std::string> records = km::DebugRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "FilterLRURemoveEntry: Unexpected Didn't find any UDP filter entry to remove\n");
  EXPECT_EQ(records[1].rfind("pOldFilter != NULL (entry_table.cpp, ", 0), 0u) << records[1];
  EXPECT_EQ(records[2], "FilterAddEntry: Failed to add new entry\n");
  EXPECT_EQ(NextHandle, FILTER_FIRST_HANDLE);
  a_->FilterTable.FilterFreeList = taken;
}

// ---------------------------------------------------------------------------
// Ageing
// ---------------------------------------------------------------------------

TEST_F(EntryTableTest, RecordsAgeOutByStateAndProtocol) {
  enum Kind { Pending, Answered, Closed, ClosedPending };
  struct Case {
    const char* why;
    bool sic;
    uint8_t protocol;
    Kind kind;
    int removedAfter;  // seconds idle; 0 = never
  } cases[] = {
      {"a pending TCP record goes after 30 seconds", false, kTcp, Pending, 30},
      {"a closed TCP record goes after 5 seconds", false, kTcp, Closed, 5},
      {"closed and pending, the closed rule is first", false, kTcp, ClosedPending, 5},
      {"an answered UDP record goes after 60 seconds", false, kUdp, Answered, 60},
      {"a pending UDP record goes after 30 seconds", false, kUdp, Pending, 30},
      {"a SIC record that is not TCP goes after 60 seconds", true, kUdp, Answered, 60},
      {"an answered open TCP record never ages", false, kTcp, Answered, 0},
      {"a TCP SIC record never ages", true, kTcp, Answered, 0},
  };
  AgentKnown(true);
  for (const Case& c : cases) {
    FILTER* entry = Add(c.sic ? Sic(c.protocol, Ip(10, 9, 9, 9), 47000, 0)
                              : Connection(c.protocol, Ip(10, 0, 0, 5), 40000, Ip(1, 2, 3, 4), 443));
    ASSERT_NE(entry, nullptr) << c.why;
    // What the agent's answer and the connection's close would set.
    if (c.kind == Answered || c.kind == Closed) entry->Flags &= ~FILTER_PENDING;
    if (c.kind == Closed || c.kind == ClosedPending) entry->Flags |= FILTER_CLOSED;
    hostsim::ClearEvents();
    if (c.removedAfter == 0) {
      AdvanceSeconds(3600);
      EXPECT_TRUE(IsActive(entry)) << c.why;
      Clear();
    } else {
      AdvanceSeconds(c.removedAfter - 1);
      EXPECT_TRUE(IsActive(entry)) << c.why << ": one second early";
      AdvanceSeconds(1);
      EXPECT_FALSE(IsActive(entry)) << c.why;
      EXPECT_EQ(Announced(), std::vector<USHORT>{1}) << c.why;
    }
    hostsim::Flush();
  }
}

TEST_F(EntryTableTest, ASelfLinkedRecordEndsTheAgeingPass) {
  FILTER* entry = Add(Sic(kTcp, Ip(10, 9, 9, 9), 47000, 0));
  entry->Next = entry;
  km::DebugClear();
  RecursiveLockAcquire(&a_->Lock);
  FilterCheckEntries(a_);
  RecursiveLockRelease(&a_->Lock);
  const std::vector<std::string> records = km::DebugRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rfind("pFilter->Next != pFilter (entry_table.cpp, ", 0), 0u) << records[0];
  entry->Next = nullptr;
  Clear();
}

// ---------------------------------------------------------------------------
// Held packets
// ---------------------------------------------------------------------------

TEST_F(EntryTableTest, RemovingARecordGivesBackEveryHeldPacket) {
  enum How { Removal, Ageing, Clearing, Eviction, Unbind };
  struct Case {
    const char* why;
    How how;
    bool answered;  // pending cleared while packets are still held
  } cases[] = {
      {"a removed pending record", Removal, false},
      {"a pending record aged out", Ageing, false},
      {"a cleared table", Clearing, false},
      {"an evicted record", Eviction, false},
      {"packets an answer has not released yet", Removal, true},
      {"the adapter unbound", Unbind, false},
  };
  AgentKnown(false);
  for (const Case& c : cases) {
    if (c.how == Unbind) hostsim::AddBinding(Binding("eth1", 2, Ip(10, 0, 1, 5)));
    ADAPTER* adapter = c.how == Unbind ? AdapterOf("eth1") : a_;
    ASSERT_NE(adapter, nullptr);
    FILTER* entry = Add(Connection(kUdp, Ip(10, 0, 0, 5), 40000, Ip(1, 2, 3, 4), 53), adapter);
    ASSERT_NE(entry, nullptr);
    std::vector<QZPACKET*> held;
    RecursiveLockAcquire(&adapter->Lock);
    for (uint8_t tag = 0; tag < 3; tag++) {
      QZPACKET* packet = PluginPacket(adapter, UdpFrame(tag));
      ASSERT_NE(packet, nullptr);
      FilterHoldPacket(entry, packet);
      held.push_back(packet);
    }
    RecursiveLockRelease(&adapter->Lock);
    // Chained in order through NextPacket.
    EXPECT_EQ(entry->PendingHead, held[0]) << c.why;
    EXPECT_EQ(HostField<PVOID>(held[0], QzLayoutNextPacket), held[1]) << c.why;
    EXPECT_EQ(HostField<PVOID>(held[1], QzLayoutNextPacket), held[2]) << c.why;
    EXPECT_EQ(HostField<PVOID>(held[2], QzLayoutNextPacket), nullptr) << c.why;
    EXPECT_EQ(entry->PendingTail, held[2]) << c.why;
    EXPECT_EQ(adapter->CoalesceFreeQueue.Count, COALESCE_SLICES - 3u) << c.why;
    if (c.answered) entry->Flags &= ~FILTER_PENDING;

    switch (c.how) {
      case Removal:
        Remove(entry);
        break;
      case Ageing:
        AdvanceSeconds(30);
        break;
      case Clearing:
        Clear();
        break;
      case Eviction:
        for (int i = 1; i <= FILTER_POOL_SIZE; i++) Add(Sic(kTcp, Ip(10, 9, 9, 9), static_cast<uint16_t>(i), 0));
        break;
      case Unbind:
        ASSERT_TRUE(hostsim::RemoveBinding("eth1"));
        break;
    }
    if (c.how != Unbind) {
      EXPECT_FALSE(IsActive(entry) && entry->PendingHead != nullptr) << c.why;
      EXPECT_EQ(adapter->CoalesceFreeQueue.Count, static_cast<ULONG>(COALESCE_SLICES)) << c.why;
    }
    EXPECT_EQ(hostsim::GetStats().packetsAlive, 0u) << c.why;
    EXPECT_EQ(hostsim::GetStats().buffersAlive, 0u) << c.why;
    Clear();
  }
}

// A removal of a record that is free already changes nothing: pushed
// twice, the free list would loop.
TEST_F(EntryTableTest, RemovingAFreeRecordChangesNothing) {
  AgentKnown(true);
  FILTER* entry = Add(Connection(kTcp, Ip(10, 0, 0, 5), 40000, Ip(1, 2, 3, 4), 443));
  Remove(entry);
  hostsim::ClearEvents();
  FILTER* freeHead = a_->FilterTable.FilterFreeList;
  Remove(entry);
  Remove(&a_->FilterTable.Pool[0]);
  EXPECT_EQ(a_->FilterTable.FilterFreeList, freeHead);
  EXPECT_TRUE(Announced().empty());
}

// ---------------------------------------------------------------------------
// The table changing while an announcement has the Lock out
// ---------------------------------------------------------------------------

// Each announcement indicates a frame, and PacketRecvIndication releases the
// adapter's Lock while the host takes it; the host's observer runs the row's
// change then, on the first announcement, as another processor would.
TEST_F(EntryTableTest, WalksStaySoundWhileAnAnnouncementHasTheLockOut) {
  enum Operation { Ageing, Clearing, Adding };
  struct Records {
    FILTER* open = nullptr;  // answered open TCP: never ages
    std::vector<FILTER*> closed;  // closed TCP, after it in the list: age out after 5 seconds
    FILTER* added = nullptr;      // what the operation or the change added
    FILTER* result = nullptr;     // what an add returned
  };
  const FILTER fresh = Connection(kUdp, Ip(10, 0, 0, 5), 50000, Ip(5, 6, 7, 8), 53);
  struct Case {
    const char* why;
    Operation operation;
    bool fill;  // every record active before the operation
    std::function<void(EntryTableTest&, Records&)> change;
    std::function<void(EntryTableTest&, Records&)> check;
  } cases[] = {
      {"ageing: the successor saved before a removal is removed meanwhile", Ageing, false,
       [](EntryTableTest& t, Records& r) { t.Remove(r.closed[1]); },
       [](EntryTableTest& t, Records& r) {
         EXPECT_EQ(t.Active(), std::vector<FILTER*>{r.open});
         EXPECT_EQ(Announced(), (std::vector<USHORT>{1, 1, 1}));
       }},
      {"ageing: the successor is removed and its record given to a new connection", Ageing, false,
       [&fresh](EntryTableTest& t, Records& r) {
         t.Remove(r.closed[1]);
         r.added = t.Add(fresh);
       },
       [](EntryTableTest& t, Records& r) {
         EXPECT_EQ(r.added, r.closed[1]) << "the row must reuse the successor's record";
         EXPECT_EQ(t.Active(), (std::vector<FILTER*>{r.open, r.added}));
         EXPECT_EQ(Announced(), (std::vector<USHORT>{1, 1, 0, 1}));
       }},
      {"ageing: a connection is added meanwhile", Ageing, false,
       [&fresh](EntryTableTest& t, Records& r) { r.added = t.Add(fresh); },
       [](EntryTableTest& t, Records& r) {
         EXPECT_EQ(t.Active(), (std::vector<FILTER*>{r.open, r.added}));
         EXPECT_EQ(Announced(), (std::vector<USHORT>{1, 0, 1, 1}));
       }},
      {"clearing: a connection is added meanwhile and cleared too", Clearing, false,
       [&fresh](EntryTableTest& t, Records& r) { r.added = t.Add(fresh); },
       [](EntryTableTest& t, Records& r) {
         EXPECT_TRUE(t.Active().empty());
         EXPECT_FALSE(t.IsActive(r.added));
       }},
      {"adding: the new record is removed meanwhile", Adding, false,
       [](EntryTableTest& t, Records&) { t.Clear(); },
       [](EntryTableTest& t, Records& r) {
         EXPECT_EQ(r.result, nullptr);
         EXPECT_TRUE(t.Active().empty());
       }},
      {"adding: the new record is removed and given to another connection", Adding, false,
       [&fresh](EntryTableTest& t, Records&) {
         t.Remove(t.a_->FilterTable.FilterList->Next);  // the new record lies after the open one
         t.Add(fresh);
       },
       [](EntryTableTest& t, Records& r) {
         EXPECT_EQ(r.result, nullptr);
         EXPECT_EQ(t.Active().size(), 2u);
       }},
      {"adding: another record is removed meanwhile", Adding, false,
       [](EntryTableTest& t, Records& r) { t.Remove(r.open); },
       [](EntryTableTest& t, Records& r) {
         ASSERT_NE(r.result, nullptr);
         EXPECT_EQ(t.Active(), std::vector<FILTER*>{r.result});
         EXPECT_EQ(r.result->SrcPort, htons(60000));
       }},
      {"evicting: a connection is added, evicting another, meanwhile", Adding, true,
       [&fresh](EntryTableTest& t, Records& r) { r.added = t.Add(fresh); },
       [](EntryTableTest& t, Records& r) {
         ASSERT_NE(r.result, nullptr);
         ASSERT_NE(r.added, nullptr);
         EXPECT_NE(r.result, r.added);
         EXPECT_TRUE(t.IsActive(r.result));
         EXPECT_TRUE(t.IsActive(r.added));
         EXPECT_EQ(t.Active().size(), static_cast<size_t>(FILTER_POOL_SIZE));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AgentKnown(false);
    Records r;
    r.open = Add(Connection(kTcp, Ip(10, 0, 0, 5), 40000, Ip(1, 2, 3, 4), 443));
    r.open->Flags &= ~FILTER_PENDING;
    if (c.operation != Adding) {
      for (uint16_t port = 40001; port <= 40003; port++) {
        FILTER* closed = Add(Connection(kTcp, Ip(10, 0, 0, 5), port, Ip(1, 2, 3, 4), 443));
        closed->Flags = (closed->Flags & ~FILTER_PENDING) | FILTER_CLOSED;
        r.closed.push_back(closed);
      }
      ASSERT_EQ(Active(), (std::vector<FILTER*>{r.open, r.closed[0], r.closed[1], r.closed[2]}));
    }
    if (c.fill) {
      for (int i = 1; i < FILTER_POOL_SIZE; i++) Add(Sic(kUdp, Ip(10, 9, 9, 9), static_cast<uint16_t>(i), 0));
    }
    AgentKnown(true);
    hostsim::ClearEvents();
    bool fired = false;
    hostsim::SetObserver([&](const hostsim::Event& e) {
      if (e.kind != hostsim::EventKind::Up || fired) return;
      fired = true;
      EXPECT_FALSE(RecursiveLockHeld(&a_->Lock)) << "the Lock is out during an announcement";
      c.change(*this, r);
    });
    switch (c.operation) {
      case Ageing:
        AdvanceSeconds(5);  // the timer's pass
        break;
      case Clearing:
        Clear();
        break;
      case Adding:
        r.result = Add(Connection(kTcp, Ip(10, 0, 0, 5), 60000, Ip(5, 6, 7, 8), 80));
        break;
    }
    hostsim::SetObserver({});
    EXPECT_TRUE(fired);
    c.check(*this, r);
    ExpectListsWhole();
    AgentKnown(false);
    hostsim::Flush();
    Clear();
  }
}

// The frames that announce records have right checksums, so that packet
// checks of other frames going up are not disturbed by them.
TEST_F(EntryTableTest, AnnouncementsGoUpAsWellFormedFrames) {
  using namespace frames::check;
  AgentKnown(true);
  MacBlock.ControlPort = htons(9000);
  FILTER* entry = Add(Connection(kTcp, Ip(10, 0, 0, 5), 40000, Ip(1, 2, 3, 4), 443));
  Remove(entry);
  const std::vector<hostsim::Event> up = EventsOf(hostsim::EventKind::Up);
  ASSERT_EQ(up.size(), 2u);
  for (const hostsim::Event& e : up) {
    EXPECT_FRAME(e.frame, Ipv4(Src("10.9.9.9"), Dst("10.0.0.5")), Udp(SrcPort(9000), DstPort(9000)),
                 ChecksumsValid());
  }
}

// ---------------------------------------------------------------------------
// The table against a naive model
// ---------------------------------------------------------------------------

// The same rules written plainly over a vector kept in list order.
class NaiveTable {
 public:
  struct Rec {
    uint8_t protocol, entryProtocol;
    USHORT handle;  // as stored
    ULONG src, dst;
    USHORT srcPort, dstPort;
    ULONG sicIp;
    USHORT sicPort, sicLocalSvrPort, proxyPort;
    ULONG flags, lastUsed;
  };
  std::vector<Rec> recs;
  int evictions = 0;
  uint16_t next = FILTER_FIRST_HANDLE;  // host order
  uint16_t lo = 0, hi = 0;              // the control and tunnel ports, host order

  uint16_t TakeHandle() {
    const uint16_t h = next;
    uint32_t n = (h + 1) & 0xFFFF;
    for (bool moved = true; moved;) {
      moved = false;
      if (n >= lo && n <= hi) n = (hi + 1u) & 0xFFFF, moved = true;
      if (n >= SIC_PORT_FIRST && n <= SIC_PORT_LAST) n = SIC_PORT_LAST + 1, moved = true;
      if (n == 0) n = FILTER_FIRST_HANDLE, moved = true;
    }
    next = static_cast<uint16_t>(n);
    return h;
  }

  static ULONG Key(const Rec& r) { return r.protocol | static_cast<ULONG>(r.handle) << 16; }

  // Index of the record added.
  size_t Add(const FILTER& t, ULONG now) {
    if (recs.size() == FILTER_POOL_SIZE) { Evict(now); evictions++; }
    Rec r{t.Protocol, t.EntryProtocol, t.Handle, t.SrcIpAddr, t.DstIpAddr, t.SrcPort, t.DstPort, t.SIC_IP,
          t.SIC_PORT, t.SIC_LocalSvrPort, t.ProxyPort, t.Flags, now};
    if (!(t.Flags & FILTER_SIC)) {
      r.sicIp = 0;
      r.sicPort = r.sicLocalSvrPort = 0;
      r.handle = r.proxyPort = htons(TakeHandle());
      r.flags |= FILTER_PENDING;
    }
    size_t at = 0;
    while (at < recs.size() && Key(recs[at]) < Key(r)) at++;
    recs.insert(recs.begin() + static_cast<std::ptrdiff_t>(at), r);
    return at;
  }

  void Evict(ULONG now) {
    for (bool notTcp : {true, false}) {
      ptrdiff_t victim = -1;
      ULONG age = 0;
      for (size_t i = 0; i < recs.size(); i++) {
        if (notTcp && recs[i].entryProtocol == kTcp) continue;
        if (victim < 0 || now - recs[i].lastUsed >= age) victim = static_cast<ptrdiff_t>(i), age = now - recs[i].lastUsed;
      }
      if (victim >= 0) {
        recs.erase(recs.begin() + victim);
        return;
      }
    }
  }

  static bool Matches(const Rec& r, const FILTER& k) {
    if (k.Flags & FILTER_MATCH_HANDLE) return r.sicIp == 0 && r.handle == k.Handle;
    if (k.Flags & FILTER_MATCH_TUPLE) {
      return r.sicIp == 0 && r.src == k.SrcIpAddr && r.dst == k.DstIpAddr && r.srcPort == k.SrcPort &&
             r.dstPort == k.DstPort;
    }
    if (k.Flags & FILTER_SIC) {
      return r.sicIp == k.SIC_IP && r.sicPort == k.SIC_PORT &&
             (k.SIC_LocalSvrPort == 0 || r.sicLocalSvrPort == k.SIC_LocalSvrPort);
    }
    return false;
  }

  // Index of the first match, or -1.
  ptrdiff_t Search(const FILTER& k, ULONG now) {
    for (size_t i = 0; i < recs.size(); i++) {
      if (Matches(recs[i], k)) {
        recs[i].lastUsed = now;
        return static_cast<ptrdiff_t>(i);
      }
    }
    return -1;
  }

  // One timer pass at Now.
  void Age(ULONG now) {
    std::erase_if(recs, [now](const Rec& r) {
      const ULONG age = now - r.lastUsed;
      return ((r.flags & FILTER_CLOSED) && age >= 5) || (r.entryProtocol != kTcp && age >= 60) ||
             ((r.flags & FILTER_PENDING) && age >= 30);
    });
  }
};

TEST_F(EntryTableTest, BehavesAsANaiveModelOnRandomOperations) {
  AgentKnown(false);
  NaiveTable model;
  // The range catches the first handle after the wrap.
  model.lo = 8190;
  model.hi = 8200;
  MacBlock.ControlPort = htons(model.lo);
  MacBlock.TunnelPort = htons(model.hi);
  // Close enough to the end that the handles wrap.
  NextHandle = model.next = 63000;

  std::mt19937 random(20261230);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  // Small spaces, so that searches hit and keys repeat.
  auto randomConnection = [&]() {
    return Connection(pick(3) == 0 ? kUdp : kTcp, Ip(10, 0, 0, 5), static_cast<uint16_t>(40000 + pick(64)),
                      Ip(1, 2, 3, static_cast<uint8_t>(1 + pick(4))), static_cast<uint16_t>(pick(2) ? 443 : 53));
  };
  auto randomSic = [&]() {
    return Sic(pick(2) ? kUdp : kTcp, Ip(10, 9, 9, static_cast<uint8_t>(1 + pick(2))),
               static_cast<uint16_t>(47000 + pick(8)), static_cast<uint16_t>(pick(3) * 80),
               static_cast<uint16_t>(pick(4) * 0x101));
  };
  auto compare = [&](int op) {
    const std::vector<FILTER*> real = Active();
    ASSERT_EQ(real.size(), model.recs.size()) << "after operation " << op;
    for (size_t i = 0; i < real.size(); i++) {
      const FILTER& f = *real[i];
      const NaiveTable::Rec& m = model.recs[i];
      ASSERT_TRUE(f.Protocol == m.protocol && f.EntryProtocol == m.entryProtocol && f.Handle == m.handle &&
                  f.SrcIpAddr == m.src && f.DstIpAddr == m.dst && f.SrcPort == m.srcPort &&
                  f.DstPort == m.dstPort && f.SIC_IP == m.sicIp && f.SIC_PORT == m.sicPort &&
                  f.SIC_LocalSvrPort == m.sicLocalSvrPort && f.ProxyPort == m.proxyPort && f.Flags == m.flags &&
                  f.LastUsed == m.lastUsed)
          << "record " << i << " after operation " << op;
    }
    ASSERT_EQ(NextHandle, model.next) << "after operation " << op;
  };
  auto indexOf = [&](const FILTER* f) -> ptrdiff_t {
    const std::vector<FILTER*> real = Active();
    for (size_t i = 0; i < real.size(); i++) {
      if (real[i] == f) return static_cast<ptrdiff_t>(i);
    }
    return -1;
  };

  constexpr int kFill = FILTER_POOL_SIZE - 40;  // then eviction comes soon
  constexpr int kOperations = kFill + 3000;
  for (int op = 0; op < kOperations; op++) {
    const ULONG now = SecondsClock();
    const uint32_t what = op < kFill ? 0 : pick(100);
    if (what < 40) {  // add
      const FILTER t = pick(4) == 0 ? randomSic() : randomConnection();
      const size_t at = model.Add(t, now);
      FILTER* added = Add(t);
      ASSERT_NE(added, nullptr);
      ASSERT_EQ(indexOf(added), static_cast<ptrdiff_t>(at)) << "operation " << op;
      // Most connections are answered soon, and the table fills with them.
      if (pick(10) < 7) {
        added->Flags &= ~FILTER_PENDING;
        model.recs[at].flags &= ~FILTER_PENDING;
      }
    } else if (what < 75) {  // search, in one of the modes (or none)
      FILTER key{};
      const uint32_t mode = pick(10);
      if (mode < 4) {
        key.Flags = FILTER_MATCH_HANDLE;
        key.Handle = !model.recs.empty() && pick(2) ? model.recs[pick(static_cast<uint32_t>(model.recs.size()))].handle
                                                    : htons(static_cast<uint16_t>(pick(0x10000)));
      } else if (mode < 7) {
        key = randomConnection();
        key.Flags = FILTER_MATCH_TUPLE;
      } else if (mode < 9) {
        key = randomSic();
      } else {
        key = randomConnection();
        key.Flags = 0;
      }
      const ptrdiff_t expected = model.Search(key, now);
      ASSERT_EQ(indexOf(Search(key)), expected) << "operation " << op;
    } else if (what < 80) {  // removal by another part
      if (model.recs.empty()) continue;
      const uint32_t i = pick(static_cast<uint32_t>(model.recs.size()));
      Remove(Active()[i]);
      model.recs.erase(model.recs.begin() + i);
    } else if (what < 97) {  // the agent answers, or the connection closes
      if (model.recs.empty()) continue;
      const uint32_t i = pick(static_cast<uint32_t>(model.recs.size()));
      const ULONG change = pick(3) ? ~static_cast<ULONG>(FILTER_PENDING) : ~0u;
      const ULONG closed = change == ~0u ? FILTER_CLOSED : 0;
      FILTER* f = Active()[i];
      f->Flags = (f->Flags & change) | closed;
      model.recs[i].flags = (model.recs[i].flags & change) | closed;
    } else {  // time passes, now and then long enough to age everything: a timer pass a second
      const uint32_t seconds = pick(8) ? 1 + pick(4) : 30 + pick(40);
      AdvanceSeconds(seconds);
      for (uint32_t s = 1; s <= seconds; s++) model.Age(now + s);
    }
    // The whole table now and then; each operation's own result always.
    if (op % 16 == 0 || op + 1 == kOperations) compare(op);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(model.evictions, 0) << "the sequence must come to eviction";
  EXPECT_LT(model.next, 46000) << "the sequence must come to the wrap";
  Clear();
}

// Searches through the index find what the walk finds, on random
// sequences that repeat handles and tuples, age, evict and clear.
TEST_F(EntryTableTest, TheIndexFindsWhatTheWalkFinds) {
  AgentKnown(false);
  std::mt19937 random(20261231);
  auto bytes = [&]() { return static_cast<uint8_t>(random()); };
  kit::EntryIndexCheck check(a_);
  for (int step = 0; step < 20000; step++) {
    ASSERT_TRUE(check.Step(bytes)) << "step " << step << ": " << check.Fault();
    if (step % 64 == 0) {
      ASSERT_TRUE(check.CheckAll()) << "step " << step << ": " << check.Fault();
    }
  }
  ASSERT_TRUE(check.CheckAll()) << check.Fault();
  EXPECT_EQ(check.MostActive(), static_cast<size_t>(FILTER_POOL_SIZE)) << "the sequence must fill the table";
  EXPECT_GT(check.SharedHandles(), 0u) << "the sequence must repeat handles";
  EXPECT_GT(check.SharedTuples(), 0u) << "the sequence must repeat tuples";
  Clear();
}

}  // namespace
}  // namespace vyraim_test
