// The entry queries 0x803 and 0x80D: the query as the agent lays it out,
// byte by byte, the answer's layout, its size rules, and malformed queries,
// which are refused without a byte read beyond the input.
#include <arpa/inet.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "control_fixture.h"
#include "entry_records.h"

namespace vyraim_test {
namespace {

using Lines = std::vector<std::string>;

constexpr ULONG kGetFilterEntries = 0xDADA200E;
constexpr ULONG kGetFilterEntriesEx = 0xDADA2036;

// A query record as the agent writes it; ports and handles as stored
// (network order).
struct AgentRecord {
  uint32_t length = 28;  // the step to the next record
  uint32_t flags = 0;
  uint8_t protocol = 0;
  uint32_t src = 0;
  uint32_t dst = 0;
  uint16_t proxyPort = 0;
  uint16_t dstPort = 0;
  uint16_t srcPort = 0;
};

// A query as the agent writes it.
struct AgentQuery {
  uint32_t length = 20;
  uint32_t adapterIp = 0;
  uint32_t method = 0;
  int64_t count = -1;        // NumEntries sent; -1: records.size()
  uint32_t offset = 20;      // where the first record begins
  std::vector<AgentRecord> records;
  size_t size = 0;           // the input length; 0: just what the records take
};

class EntryQueryTest : public ControlTest {
 protected:
  static std::vector<uint8_t> RecordBytes(const AgentRecord& r) {
    std::vector<uint8_t> b(28, 0);
    PutLe32(b, 0, r.length);
    PutLe32(b, 4, r.flags);
    b[8] = r.protocol;
    b[9] = 0x11;  // reserved bytes come back as the agent sent them
    PutLe32(b, 12, r.src);
    PutLe32(b, 16, r.dst);
    std::memcpy(b.data() + 20, &r.proxyPort, 2);
    std::memcpy(b.data() + 22, &r.dstPort, 2);
    std::memcpy(b.data() + 24, &r.srcPort, 2);
    b[26] = 0x22;
    b[27] = 0x33;
    return b;
  }

  // The header, then each record at the step its predecessor gives; a later
  // record wins the bytes two share.
  static std::vector<uint8_t> Encode(const AgentQuery& q) {
    std::vector<size_t> at;
    size_t p = q.offset;
    for (const AgentRecord& r : q.records) {
      at.push_back(p);
      p += r.length;
    }
    size_t size = 20;
    for (size_t a : at) size = std::max(size, a + 28);
    if (q.size != 0) size = q.size;
    std::vector<uint8_t> b(std::max<size_t>(size, 20), 0);
    PutLe32(b, 0, q.length);
    PutLe32(b, 4, q.adapterIp);
    PutLe32(b, 8, q.method);
    PutLe32(b, 12, q.count < 0 ? static_cast<uint32_t>(q.records.size()) : static_cast<uint32_t>(q.count));
    PutLe32(b, 16, q.offset);
    for (size_t i = 0; i < q.records.size(); i++) {
      std::vector<uint8_t> r = RecordBytes(q.records[i]);
      for (size_t k = 0; k < 28 && at[i] + k < b.size(); k++) b[at[i] + k] = r[k];
    }
    b.resize(size);
    return b;
  }

  // The answer's header: the query's first HeaderLength bytes over zeros,
  // then the answer's Length, count and offset.
  static std::vector<uint8_t> AnswerHeader(const AgentQuery& q, uint32_t count) {
    std::vector<uint8_t> in = Encode(q);
    std::vector<uint8_t> h(20, 0);
    std::copy(in.begin(), in.begin() + std::min<uint32_t>(q.length, 20), h.begin());
    PutLe32(h, 0, 20);
    PutLe32(h, 12, count);
    PutLe32(h, 16, 20);
    return h;
  }

  // A query record that found nothing comes back as sent, over zeros, with
  // the answer's Length and no flag.
  static std::vector<uint8_t> NotFound(const AgentRecord& r, size_t size) {
    std::vector<uint8_t> b(size, 0);
    std::vector<uint8_t> sent = RecordBytes(r);
    std::copy(sent.begin(), sent.begin() + std::min<uint32_t>(r.length, 28), b.begin());
    PutLe32(b, 0, static_cast<uint32_t>(size));
    PutLe32(b, 4, 0);
    return b;
  }

  static std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts, size_t size) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
    out.resize(size, kFill);
    return out;
  }

  static Lines Served(std::initializer_list<std::string> messages) {
    Lines lines = {"==>IoctlGetFilterEntries\n"};
    lines.insert(lines.end(), messages);
    lines.push_back("<== IoctlGetFilterEntries\n");
    return Dispatched(lines);
  }
};

const hostsim::BindingSetup kEth0 = {"eth0", {0x02, 0x10, 0x20, 0x30, 0x40, 0x01}, "NIC-eth0-A", {Ip(10, 0, 0, 5)}, true};
const hostsim::BindingSetup kEth1 = {"eth1", {0x02, 0x10, 0x20, 0x30, 0x40, 0x02}, "NIC-eth1-B", {Ip(10, 0, 1, 5)}, true};

std::string RecordTooLong(uint32_t length) {
  return km::FormatDebugF(
      "Input buffer is not in correct format. pFilterEntryIn->Length = %u which is greater than expected 28.\n",
      length);
}
std::string InputTooSmall(unsigned long long have, unsigned long long need) {
  return km::FormatDebugF("Input buffer too small: input %llu needs %llu\n", have, need);
}

AgentQuery Query(uint32_t method, std::vector<AgentRecord> records = {}) {
  AgentQuery q;
  q.adapterIp = Ip(10, 0, 0, 5);
  q.method = method;
  q.records = std::move(records);
  return q;
}

AgentRecord Handle(uint16_t dstPort, uint16_t proxyPort = 0, uint32_t length = 28) {
  AgentRecord r;
  r.length = length;
  r.protocol = 6;
  r.dstPort = htons(dstPort);
  r.proxyPort = htons(proxyPort);
  r.src = Ip(192, 0, 2, 1);
  return r;
}

// Every malformed query is refused with its message and the output length
// in the length variable; those refused before the header is written leave
// the output as it was.
TEST_F(EntryQueryTest, MalformedQueriesAreRefusedWithTheirMessage) {
  Open(DBG_IOCTL, {kEth0, kEth1});
  auto with = [](AgentQuery q, auto change) {
    change(q);
    return q;
  };
  struct Case {
    const char* why;
    std::vector<uint8_t> in;
    size_t outSize;
    NTSTATUS status;
    bool headerWritten;
    Lines lines;
  };
  const AgentQuery all = Query(FILTER_ENTRY_SEARCH_ALL);
  const AgentQuery unknown = with(all, [](AgentQuery& q) { q.adapterIp = Ip(10, 0, 0, 9); q.length = 99; });
  const AgentQuery longHeader = with(all, [](AgentQuery& q) { q.length = 21; });
  const AgentQuery badMethod = with(all, [](AgentQuery& q) { q.method = 3; });
  const AgentQuery longFirst = Query(FILTER_ENTRY_SEARCH_ALL, {Handle(8192, 0, 29)});
  const AgentQuery longFirstBadMethod = with(longFirst, [](AgentQuery& q) { q.method = 7; });
  const AgentQuery longSecond = Query(FILTER_ENTRY_SEARCH_DST_PORT, {Handle(8192), Handle(8193, 0, 29)});
  const AgentQuery missing = with(Query(FILTER_ENTRY_SEARCH_DST_PORT), [](AgentQuery& q) { q.count = 1; });
  const AgentQuery cut = with(Query(FILTER_ENTRY_SEARCH_PROXY_PORT, {Handle(0, 8192, 20)}), [](AgentQuery& q) {
    q.size = 20 + 21;
  });
  const AgentQuery longCut = with(Query(FILTER_ENTRY_SEARCH_DST_PORT, {Handle(8192)}), [](AgentQuery& q) {
    q.size = 20 + 27;
  });
  const AgentQuery farOffset = with(Query(FILTER_ENTRY_SEARCH_DST_PORT), [](AgentQuery& q) {
    q.count = 1;
    q.offset = 0xFFFFFFFF;
  });
  const AgentQuery tooMany = with(Query(FILTER_ENTRY_SEARCH_DST_PORT, {Handle(8192), Handle(8193)}),
                                  [](AgentQuery& q) { q.count = 3; });
  const std::vector<uint8_t> allBytes = Encode(all);
  const Case cases[] = {
      {"no input at all", {}, 64, STATUS_INVALID_PARAMETER, false, Served({InputTooSmall(0, 20)})},
      {"an input one byte short of the header", std::vector<uint8_t>(allBytes.begin(), allBytes.end() - 1), 64,
       STATUS_INVALID_PARAMETER, false, Served({InputTooSmall(19, 20)})},
      {"no adapter has the address, looked at before the header's Length", Encode(unknown), 64,
       STATUS_INVALID_PARAMETER, false, Served({"Could not find target IP address: 0A000009\n"})},
      {"a header longer than 20 bytes", Encode(longHeader), 64, STATUS_INVALID_PARAMETER, false,
       Served({"Input buffer is not in correct format. pFilterEntryTblIn->Length = 21 which is greater than "
               "expected 20.\n"})},
      {"an output too small for the header", allBytes, 19, STATUS_BUFFER_TOO_SMALL, false,
       Served({"Output buffer too small: 19\n"})},
      {"an unknown method", Encode(badMethod), 64, STATUS_INVALID_PARAMETER, true,
       Served({"Invalid search method: 00000003\n"})},
      {"the first record too long, whatever the method lists", Encode(longFirst), 64, STATUS_INVALID_PARAMETER,
       true, Served({RecordTooLong(29)})},
      {"the first record's Length is tested before the method", Encode(longFirstBadMethod), 64,
       STATUS_INVALID_PARAMETER, true, Served({RecordTooLong(29)})},
      {"a later record too long: nothing is searched before it is found", Encode(longSecond), 64,
       STATUS_INVALID_PARAMETER, true, Served({RecordTooLong(29)})},
      {"a record counted but not in the input", Encode(missing), 64, STATUS_INVALID_PARAMETER, true,
       Served({InputTooSmall(20, 24)})},
      {"a record whose handle lies past the input", Encode(cut), 64, STATUS_INVALID_PARAMETER, true,
       Served({InputTooSmall(41, 44)})},
      {"a record whose Length reaches past the input", Encode(longCut), 64, STATUS_INVALID_PARAMETER, true,
       Served({InputTooSmall(47, 48)})},
      {"an offset at the end of the address space does not wrap", Encode(farOffset), 64,
       STATUS_INVALID_PARAMETER, true, Served({InputTooSmall(20, 0xFFFFFFFFull + 4)})},
      {"more records counted than the input holds", Encode(tooMany), 256, STATUS_INVALID_PARAMETER, true,
       Served({InputTooSmall(76, 80)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Reply reply = Send(kGetFilterEntries, c.in, c.outSize);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.information, c.outSize);
    std::vector<uint8_t> expected(c.outSize, kFill);
    if (c.headerWritten) {
      std::vector<uint8_t> h(20, 0);
      std::copy(c.in.begin(), c.in.begin() + 20, h.begin());
      PutLe32(h, 0, 20);
      PutLe32(h, 12, 0);
      PutLe32(h, 16, 20);
      expected = Join({h}, c.outSize);
    }
    EXPECT_EQ(reply.out, expected);
    EXPECT_EQ(reply.lines, c.lines);
  }
}

// With no entries: method 0 answers the header alone, methods 1 and 2 give
// each query record back unfound; the header copies the input's first
// Length bytes only.
TEST_F(EntryQueryTest, AnEmptyTableAnswersTheHeaderAndTheQueryRecordsUnfound) {
  Open(DBG_IOCTL, {kEth0, kEth1});
  auto with = [](AgentQuery q, auto change) {
    change(q);
    return q;
  };
  const AgentRecord first = Handle(8192, 8200);
  const AgentRecord second = Handle(8193, 8201);
  const AgentRecord shortOne = Handle(8194, 8202, 24);
  struct Case {
    const char* why;
    AgentQuery query;
    bool extended;
    std::vector<std::vector<uint8_t>> records;
  };
  const Case cases[] = {
      {"method 0 needs no record, the header alone will do", Query(FILTER_ENTRY_SEARCH_ALL), false, {}},
      {"method 0 on the second adapter", with(Query(FILTER_ENTRY_SEARCH_ALL),
                                              [](AgentQuery& q) { q.adapterIp = Ip(10, 0, 1, 5); }),
       true, {}},
      {"a header Length of 12 copies address and method only",
       with(Query(FILTER_ENTRY_SEARCH_DST_PORT, {first}), [](AgentQuery& q) { q.length = 12; }), false,
       {NotFound(first, 28)}},
      {"a header Length of 4 copies no field, the method is read all the same",
       with(Query(FILTER_ENTRY_SEARCH_PROXY_PORT, {first}), [](AgentQuery& q) { q.length = 4; }), false,
       {NotFound(first, 28)}},
      {"records of 28 bytes, unfound, in 28-byte answers", Query(FILTER_ENTRY_SEARCH_DST_PORT, {first, second}),
       false, {NotFound(first, 28), NotFound(second, 28)}},
      {"40-byte answers to method 2 have bytes 28-39 zero", Query(FILTER_ENTRY_SEARCH_PROXY_PORT, {first, second}),
       true, {NotFound(first, 40), NotFound(second, 40)}},
      {"a short record copies its own Length bytes and steps by it",
       Query(FILTER_ENTRY_SEARCH_DST_PORT, {shortOne, second}), false,
       {NotFound(shortOne, 28), NotFound(second, 28)}},
      {"a Length of 0 repeats the same record",
       with(Query(FILTER_ENTRY_SEARCH_DST_PORT, {Handle(8192, 0, 0)}), [](AgentQuery& q) { q.count = 3; }), false,
       {NotFound(Handle(8192, 0, 0), 28), NotFound(Handle(8192, 0, 0), 28), NotFound(Handle(8192, 0, 0), 28)}},
      {"records may begin anywhere after the header",
       with(Query(FILTER_ENTRY_SEARCH_DST_PORT, {first}), [](AgentQuery& q) { q.offset = 37; }), false,
       {NotFound(first, 28)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    size_t size = 20;
    std::vector<uint8_t> body;
    for (const std::vector<uint8_t>& r : c.records) {
      body.insert(body.end(), r.begin(), r.end());
      size += r.size();
    }
    Reply reply = Send(c.extended ? kGetFilterEntriesEx : kGetFilterEntries, Encode(c.query), size + 8);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, size);
    EXPECT_EQ(reply.out, Join({AnswerHeader(c.query, static_cast<uint32_t>(c.records.size())), body}, size + 8));
    EXPECT_EQ(reply.lines, Served({}));
  }
}

}  // namespace
}  // namespace vyraim_test

namespace vyraim_test {
namespace {

constexpr ULONG kUntouched = 0xFFFFFFF0;  // a LastUsed that no search writes

// Three records: a TCP connection with its close state, a UDP one, and a
// SIC record whose handle equals a connection's (8193) but never matches.
std::vector<FILTER> ThreeRecords() {
  FILTER tcp = kit::ConnectionRecord(6, 8192, Ip(10, 0, 0, 5), 49152, Ip(93, 184, 216, 34), 443);
  tcp.CloseState = FILTER_CLOSE_APPLICATION;
  FILTER udp = kit::ConnectionRecord(17, 8193, Ip(10, 0, 0, 5), 5353, Ip(8, 8, 8, 8), 53);
  FILTER sic = kit::ConnectionRecord(6, 8193, Ip(10, 0, 0, 5), 50000, Ip(172, 16, 0, 9), 80);
  sic.Flags = FILTER_SIC;
  sic.ProxyPort = 0;
  sic.SIC_IP = Ip(172, 16, 0, 1);
  sic.SIC_PORT = htons(46800);
  sic.SIC_LocalSvrPort = htons(7000);
  for (FILTER* r : {&tcp, &udp, &sic}) r->LastUsed = kUntouched;
  return {tcp, udp, sic};
}

class EntryRecordTest : public EntryQueryTest {
 protected:
  void TearDown() override {
    placed_.reset();
    EntryQueryTest::TearDown();
  }

  void Place(std::vector<FILTER> records) {
    placed_ = std::make_unique<kit::PlacedEntries>(AdapterOf("eth0"), std::move(records));
  }
  std::span<const FILTER> Records() const { return placed_->Records(); }

  // The record method 0 gives for an entry, written from the entry's
  // fields at the agent's offsets.
  static std::vector<uint8_t> Listed(const FILTER& e, size_t size) {
    std::vector<uint8_t> b(size, 0);
    PutLe32(b, 0, static_cast<uint32_t>(size));
    PutLe32(b, 4, 1);
    b[8] = e.EntryProtocol;
    PutFields(b, e);
    if (size == 40) {
      PutLe32(b, 28, e.SIC_IP);
      std::memcpy(b.data() + 32, &e.SIC_PORT, 2);
      std::memcpy(b.data() + 34, &e.SIC_LocalSvrPort, 2);
      PutLe16(b, 36, e.CloseState);
    }
    return b;
  }

  // A query record that found E: the entry's fields over the query's.
  static std::vector<uint8_t> Found(const AgentRecord& q, const FILTER& e, size_t size) {
    std::vector<uint8_t> b = NotFound(q, size);
    PutLe32(b, 4, 1);
    PutFields(b, e);
    return b;
  }

  static void PutFields(std::vector<uint8_t>& b, const FILTER& e) {
    PutLe32(b, 12, e.SrcIpAddr);
    PutLe32(b, 16, e.DstIpAddr);
    std::memcpy(b.data() + 20, &e.ProxyPort, 2);
    std::memcpy(b.data() + 22, &e.DstPort, 2);
    std::memcpy(b.data() + 24, &e.SrcPort, 2);
  }

  std::unique_ptr<kit::PlacedEntries> placed_;
};

TEST_F(EntryRecordTest, MethodZeroListsEveryEntryInListOrder) {
  Open(DBG_IOCTL, {kEth0, kEth1});
  Place(ThreeRecords());
  const AgentQuery all = Query(FILTER_ENTRY_SEARCH_ALL);
  struct Case {
    const char* why;
    ULONG code;
    size_t record;
    size_t size;
  };
  const Case cases[] = {
      {"28-byte records: 20 + 3 x 28", kGetFilterEntries, 28, 104},
      {"40-byte records carry the SIC fields and the close state: 20 + 3 x 40", kGetFilterEntriesEx, 40, 140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Reply reply = Send(c.code, Encode(all), c.size + 4);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, c.size);
    const std::span<const FILTER> r = Records();
    EXPECT_EQ(reply.out, Join({AnswerHeader(all, 3), Listed(r[0], c.record), Listed(r[1], c.record),
                               Listed(r[2], c.record)},
                              c.size + 4));
    EXPECT_EQ(reply.lines, Served({}));
  }
  // Listing is no use of an entry: nothing keeps it from ageing.
  for (const FILTER& r : Records()) EXPECT_EQ(r.LastUsed, kUntouched);
  // The second adapter's table is its own.
  AgentQuery other = all;
  other.adapterIp = Ip(10, 0, 1, 5);
  EXPECT_EQ(Send(kGetFilterEntries, Encode(other), 64).information, 20u);
}

TEST_F(EntryRecordTest, MethodsOneAndTwoLookUpEachHandle) {
  Open(DBG_IOCTL, {kEth0});
  Place(ThreeRecords());
  const FILTER& tcp = Records()[0];  // 8192, list order: TCP first
  const FILTER& udp = Records()[2];  // 8193 (UDP sorts after the SIC record)
  ASSERT_EQ(udp.Protocol, 17);
  const AgentRecord byDst = Handle(8192);           // the handle in DstPort
  const AgentRecord byProxy = Handle(0, 8193);      // the handle in ProxyPort
  const AgentRecord nobody = Handle(9999, 9999);    // no entry has it
  const AgentRecord wrongField = Handle(0, 8192);   // method 1 reads DstPort only: 0
  AgentRecord udpAsTcp = Handle(8193);              // Protocol is not compared
  udpAsTcp.protocol = 6;
  struct Case {
    const char* why;
    AgentQuery query;
    ULONG code;
    std::vector<std::vector<uint8_t>> records;
  };
  const Case cases[] = {
      {"method 1 finds by DstPort; the SIC record with the same handle never matches",
       Query(FILTER_ENTRY_SEARCH_DST_PORT, {byDst, udpAsTcp, nobody, wrongField}), kGetFilterEntries,
       {Found(byDst, tcp, 28), Found(udpAsTcp, udp, 28), NotFound(nobody, 28), NotFound(wrongField, 28)}},
      {"method 2 finds by ProxyPort; 40-byte answers keep bytes 28-39 zero",
       Query(FILTER_ENTRY_SEARCH_PROXY_PORT, {byProxy, nobody, byDst}), kGetFilterEntriesEx,
       {Found(byProxy, udp, 40), NotFound(nobody, 40), NotFound(byDst, 40)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    size_t size = 20;
    std::vector<uint8_t> body;
    for (const std::vector<uint8_t>& r : c.records) {
      body.insert(body.end(), r.begin(), r.end());
      size += r.size();
    }
    Reply reply = Send(c.code, Encode(c.query), size);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, size);
    EXPECT_EQ(reply.out, Join({AnswerHeader(c.query, static_cast<uint32_t>(c.records.size())), body}, size));
  }
  // A found entry was used now; the SIC record was never found.
  EXPECT_EQ(tcp.LastUsed, SecondsClock());
  EXPECT_EQ(udp.LastUsed, SecondsClock());
  EXPECT_EQ(Records()[1].LastUsed, kUntouched);
}

TEST_F(EntryRecordTest, AFullOutputKeepsTheRecordsWrittenAndTheOutputLength) {
  Open(DBG_IOCTL, {kEth0});
  Place(ThreeRecords());
  const std::span<const FILTER> r = Records();
  const AgentQuery all = Query(FILTER_ENTRY_SEARCH_ALL);
  const AgentQuery two = Query(FILTER_ENTRY_SEARCH_DST_PORT, {Handle(8192), Handle(8193)});
  auto full = [](size_t have) { return Served({km::FormatDebugF("Output buffer too small: %zu\n", have)}); };
  struct Case {
    const char* why;
    AgentQuery query;
    ULONG code;
    size_t outSize;
    NTSTATUS status;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {"room for the header only", all, kGetFilterEntries, 20, STATUS_BUFFER_TOO_SMALL, AnswerHeader(all, 0)},
      {"one byte short of the last record", all, kGetFilterEntries, 103, STATUS_BUFFER_TOO_SMALL,
       Join({AnswerHeader(all, 2), Listed(r[0], 28), Listed(r[1], 28)}, 103)},
      {"exactly the answer", all, kGetFilterEntries, 104, STATUS_SUCCESS,
       Join({AnswerHeader(all, 3), Listed(r[0], 28), Listed(r[1], 28), Listed(r[2], 28)}, 104)},
      {"room for 28-byte records is not room for 40-byte ones", all, kGetFilterEntriesEx, 104,
       STATUS_BUFFER_TOO_SMALL, Join({AnswerHeader(all, 2), Listed(r[0], 40), Listed(r[1], 40)}, 104)},
      {"searches stop at the first record that does not fit", two, kGetFilterEntries, 75, STATUS_BUFFER_TOO_SMALL,
       Join({AnswerHeader(two, 1), Found(Handle(8192), r[0], 28)}, 75)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Reply reply = Send(c.code, Encode(c.query), c.outSize);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.information, c.status == STATUS_SUCCESS ? 104 : c.outSize);
    EXPECT_EQ(reply.out, c.out);
    EXPECT_EQ(reply.lines, c.status == STATUS_SUCCESS ? Served({}) : full(c.outSize));
  }
}

// The adapter's Lock is taken with GlobalLock free, and GlobalLock only
// inside it (the search's): the lock traces of one query, replayed.
TEST_F(EntryRecordTest, TheAdapterLockIsNeverTakenUnderGlobalLock) {
  Open(DBG_LOCKS, {kEth0, kEth1});
  Place(ThreeRecords());
  const std::string global = km::FormatDebugF("%p", static_cast<void*>(&GlobalLock));
  const AgentQuery query = Query(FILTER_ENTRY_SEARCH_DST_PORT, {Handle(8192), Handle(8193)});
  for (ULONG code : {kGetFilterEntries, kGetFilterEntriesEx}) {
    Reply reply = Send(code, Encode(query), 256);
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    int globalHeld = 0;
    int adapterHeld = 0;
    int searchesUnderAdapter = 0;
    for (const std::string& line : reply.lines) {
      const bool isGlobal = line.find(global) != std::string::npos;
      const bool acquired = line.find(" acquired in ") != std::string::npos;
      if (line.find(" released in ") == std::string::npos && !acquired) continue;
      int& held = isGlobal ? globalHeld : adapterHeld;
      if (acquired && !isGlobal) {
        EXPECT_EQ(globalHeld, 0) << line;
      }
      if (acquired && isGlobal && adapterHeld > 0 && line.find("adapter_refs") == std::string::npos) {
        searchesUnderAdapter++;
      }
      held += acquired ? 1 : -1;
    }
    EXPECT_EQ(globalHeld, 0);
    EXPECT_EQ(adapterHeld, 0);
    EXPECT_EQ(searchesUnderAdapter, 2);  // one search per query record
  }
}

}  // namespace
}  // namespace vyraim_test

namespace vyraim_test {
namespace {

// Records made by the table itself, as the packet path makes them.
class EntryQueryTableTest : public EntryRecordTest {
 protected:
  static FILTER* Add(ADAPTER* adapter, const FILTER& t) {
    RecursiveLockAcquire(&adapter->Lock);
    FILTER* entry = FilterAddEntry(adapter, &t);
    RecursiveLockRelease(&adapter->Lock);
    return entry;
  }
};

TEST_F(EntryQueryTableTest, RecordsAddedByTheTableAreListedAndFoundByTheirHandles) {
  Open(DBG_IOCTL, {kEth0});
  ADAPTER* adapter = AdapterOf("eth0");
  FILTER sicTemplate = kit::ConnectionRecord(6, 0, Ip(10, 0, 0, 5), 50000, Ip(172, 16, 0, 9), 80);
  sicTemplate.Handle = 0;
  sicTemplate.ProxyPort = 0;
  sicTemplate.Flags = FILTER_SIC;
  sicTemplate.SIC_IP = Ip(172, 16, 0, 1);
  sicTemplate.SIC_PORT = htons(46800);
  FILTER* tcp = Add(adapter, kit::ConnectionRecord(6, 0, Ip(10, 0, 0, 5), 49152, Ip(93, 184, 216, 34), 443));
  FILTER* udp = Add(adapter, kit::ConnectionRecord(17, 0, Ip(10, 0, 0, 5), 5353, Ip(8, 8, 8, 8), 53));
  FILTER* sic = Add(adapter, sicTemplate);
  ASSERT_TRUE(tcp != nullptr && udp != nullptr && sic != nullptr);
  hostsim::Flush();
  std::vector<const FILTER*> listed;
  for (const FILTER* f = adapter->FilterTable.FilterList; f != nullptr; f = f->Next) listed.push_back(f);
  ASSERT_EQ(listed.size(), 3u);

  const AgentQuery all = Query(FILTER_ENTRY_SEARCH_ALL);
  Reply shortForm = Send(kGetFilterEntries, Encode(all), 104);
  EXPECT_EQ(shortForm.status, STATUS_SUCCESS);
  EXPECT_EQ(shortForm.out,
            Join({AnswerHeader(all, 3), Listed(*listed[0], 28), Listed(*listed[1], 28), Listed(*listed[2], 28)}, 104));
  Reply longForm = Send(kGetFilterEntriesEx, Encode(all), 140);
  EXPECT_EQ(longForm.status, STATUS_SUCCESS);
  EXPECT_EQ(longForm.out,
            Join({AnswerHeader(all, 3), Listed(*listed[0], 40), Listed(*listed[1], 40), Listed(*listed[2], 40)}, 140));

  // The handles the table gave, as the agent learnt them.
  const AgentRecord first = Handle(ntohs(tcp->Handle));
  const AgentRecord second = Handle(0, ntohs(udp->Handle));
  const AgentQuery byDst = Query(FILTER_ENTRY_SEARCH_DST_PORT, {first});
  const AgentQuery byProxy = Query(FILTER_ENTRY_SEARCH_PROXY_PORT, {second});
  EXPECT_EQ(Send(kGetFilterEntries, Encode(byDst), 48).out, Join({AnswerHeader(byDst, 1), Found(first, *tcp, 28)}, 48));
  EXPECT_EQ(Send(kGetFilterEntries, Encode(byProxy), 48).out,
            Join({AnswerHeader(byProxy, 1), Found(second, *udp, 28)}, 48));
}

// The adapter is unbound between its lookup and its records, with no lock
// held: the walk's reference keeps its record in memory, so the query
// writes from it (its table emptied by the unbind) and the last dereference
// frees it. Without the reference the records would be read from freed
// memory (AddressSanitizer reports it).
TEST_F(EntryQueryTableTest, AnAdapterUnboundDuringTheQueryStaysUntilTheQueryLetsGo) {
  Open(DBG_LOCKS, {kEth0, kEth1});
  ADAPTER* adapter = AdapterOf("eth0");
  ASSERT_NE(Add(adapter, kit::ConnectionRecord(6, 0, Ip(10, 0, 0, 5), 49152, Ip(93, 184, 216, 34), 443)), nullptr);
  hostsim::Flush();
  const std::string compared =
      km::FormatDebugF("Spinlock: %p released in entry_query.cpp", static_cast<void*>(&adapter->Lock));
  bool removed = false;
  km::DebugSetEcho([&](const std::string& line) {
    if (removed || !line.starts_with(compared)) return;
    removed = true;
    EXPECT_TRUE(hostsim::RemoveBinding("eth0"));
  });
  const AgentQuery all = Query(FILTER_ENTRY_SEARCH_ALL);
  Reply reply = Send(kGetFilterEntries, Encode(all), 64);
  km::DebugSetEcho({});
  ASSERT_TRUE(removed);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, 20u);
  EXPECT_EQ(AdapterCount, 1u);
  // Gone now: the address is no adapter's.
  km::DebugClear();
  EXPECT_EQ(Send(kGetFilterEntries, Encode(all), 64).status, STATUS_INVALID_PARAMETER);
}

// Queries beside a table that changes and an address that changes, each
// under the adapter's Lock: every answer is whole, its size its count of
// records, each a listed entry.
TEST_F(EntryQueryTableTest, AnswersStayWholeWhileRecordsAndAddressesChange) {
  Open(0, {kEth0, kEth1});
  ADAPTER* adapter = AdapterOf("eth0");
  constexpr size_t kMostRecords = 4;
  std::atomic<bool> done{false};
  std::thread churn([&] {
    std::deque<FILTER*> held;
    for (int i = 0; i < 200; i++) {
      RecursiveLockAcquire(&adapter->Lock);
      const FILTER t =
          kit::ConnectionRecord(6, 0, Ip(10, 0, 0, 5), static_cast<uint16_t>(40000 + i), Ip(1, 2, 3, 4), 80);
      held.push_back(FilterAddEntry(adapter, &t));
      if (held.size() > kMostRecords) {
        FilterRemoveEntry(adapter, held.front());
        held.pop_front();
      }
      RecursiveLockRelease(&adapter->Lock);
    }
    RecursiveLockAcquire(&adapter->Lock);
    for (FILTER* f : held) FilterRemoveEntry(adapter, f);
    RecursiveLockRelease(&adapter->Lock);
    done = true;
  });
  std::thread readdress([&] {
    for (int i = 0; !done; i++) hostsim::SetAddresses("eth1", {i % 2 ? Ip(10, 0, 1, 6) : Ip(10, 0, 1, 5)}, true);
  });
  const AgentQuery all = Query(FILTER_ENTRY_SEARCH_ALL);
  const std::vector<uint8_t> in = Encode(all);
  int reads = 0;
  while (!done || reads < 50) {
    const bool extended = reads % 2 == 1;
    const size_t record = extended ? 40 : 28;
    std::vector<uint8_t> out(20 + record * kMostRecords, kFill);
    km::IoctlResult result =
        km::UserDeviceIoControl(handle_, extended ? kGetFilterEntriesEx : kGetFilterEntries, in, &out);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    const uint32_t count = GetLe32(out, 12);
    ASSERT_LE(count, kMostRecords);
    ASSERT_EQ(result.information, 20 + record * count);
    for (uint32_t i = 0; i < count; i++) {
      const size_t at = 20 + record * i;
      EXPECT_EQ(GetLe32(out, at), record);
      EXPECT_EQ(GetLe32(out, at + 4), 1u);
      EXPECT_EQ(out[at + 8], 6);
      EXPECT_EQ(GetLe32(out, at + 16), Ip(1, 2, 3, 4));
    }
    reads++;
  }
  churn.join();
  readdress.join();
  EXPECT_EQ(adapter->FilterTable.FilterList, nullptr);
}

}  // namespace
}  // namespace vyraim_test
