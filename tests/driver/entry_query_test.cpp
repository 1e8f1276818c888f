// The entry queries 0x803 and 0x80D: the query as the agent lays it out,
// byte by byte, the answer's layout, its size rules, and malformed queries,
// which are refused without a byte read beyond the input.
#include <arpa/inet.h>

#include "control_fixture.h"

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

const hostsim::BindingSpec kEth0 = {"eth0", {0x02, 0x10, 0x20, 0x30, 0x40, 0x01}, "NIC-eth0-A", {Ip(10, 0, 0, 5)}, true};
const hostsim::BindingSpec kEth1 = {"eth1", {0x02, 0x10, 0x20, 0x30, 0x40, 0x02}, "NIC-eth1-B", {Ip(10, 0, 1, 5)}, true};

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
