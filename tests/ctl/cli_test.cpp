// vyraim-ctl's commands against a fake bridge that answers as the device
// does: what each command sends, what it prints, and its exit status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "cli.h"
#include "fake_bridge.h"
#include "frames/text.h"
#include "reader.h"
#include "table.h"
#include "vyraim/control.h"

namespace {

using ctl_test::FakeBridge;
using ctl_test::Reply;
using ctl_test::Request;
using nlohmann::json;
using vyraimctl::Bytes;

// Runs the commands in-process through vyraimctl::Run and compares output, exit status and the
// requests the bridge recorded. A request reaches CtlTest::Handle on the bridge's thread, which
// passes it to FakeDevice under the mutex; tests set up or inspect that device through Device(),
// which takes the same mutex. BrokenBridgeTest overrides Handle to misbehave instead. The device's
// buffers are built by hand from little-endian 32-bit fields, and Le32At needs its four bytes to
// exist already.
void Le32At(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Le32Of(const Bytes& b, size_t at) {
  uint32_t v = 0;
  // Widened before the shift: a byte promoted to int and shifted by 24 could reach the sign bit.
  for (size_t i = 0; i < 4; i++) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

// The device as far as the commands see it: a key held or not, the table
// stored as the plug-in stores it, adapters and their connection records.
struct FakeDevice {
  bool keyHeld = false;
  Bytes key;
  // A table without rows is still 32 bytes long, so table show has something to read before any
  // set.
  Bytes table = Bytes(32, 0);
  std::vector<std::pair<std::string, vyraimctl::Ipv4>> adapters;
  size_t entries = 0;
  uint32_t refuseWith = 0;  // every request fails with this status when set

  FakeDevice() {
    // With no rows, the fields at 0 and 16 both hold 32, the length of the header.
    Le32At(table, 0, 32);
    Le32At(table, 16, 32);
  }

  Reply Answer(const Request& r) {
    // Comes before the switch so that requests which otherwise succeed fail too. As in most
    // refusals here, the length sent back is just the one the caller offered, which tells it
    // nothing about the size needed.
    if (refuseWith != 0) return {refuseWith, r.outputLength, {}};
    switch (r.code) {
      case IOCTL_VYRAIM_GET_DRIVER_VERSION:
        if (r.outputLength < 4) return {vyraimctl::kStatusBufferTooSmall, r.outputLength, {}};
        // The four bytes are printed in this order, as 1.1.3.3.
        return {0, 4, {1, 1, 3, 3}};
      case IOCTL_VYRAIM_SET_DRIVER_KEY:
        if (r.input.size() < 16) return {vyraimctl::kStatusBufferTooSmall, r.outputLength, {}};
        // A held key is not replaced, even by the same bytes; it has to be removed first.
        if (keyHeld) return {vyraimctl::kStatusSharingViolation, r.outputLength, {}};
        keyHeld = true;
        key = r.input;
        return {0, r.outputLength, {}};
      case IOCTL_VYRAIM_REMOVE_DRIVER_KEY:
        // Only the flag is cleared. The old bytes stay in key, so key means something only while
        // keyHeld is set.
        keyHeld = false;
        return {0, r.outputLength, {}};
      case IOCTL_VYRAIM_SET_FILTER_TABLE: {
        if (r.input.size() < 32) return {vyraimctl::kStatusBufferTooSmall, r.outputLength, {}};
        const uint32_t rows = Le32Of(r.input, 12);
        // Offset 12 holds the row count, and the input must be long enough for it: 4 rows take 32
        // + 4 * 64 = 288 bytes. Bytes beyond that are not stored.
        table.assign(r.input.begin(), r.input.begin() + 32 + 64 * rows);
        for (uint32_t i = 0; i < rows; i++) {
          // Clears bits 28 and 29 of the field at offset 12 in each row, so what is read back can
          // differ from what was sent. For row 1 that field is at 32 + 64 + 12 = 108.
          Le32At(table, 32 + 64 * i + 12, Le32Of(table, 32 + 64 * i + 12) & ~0x30000000u);
        }
        return {0, r.outputLength, {}};
      }
      case IOCTL_VYRAIM_GET_FILTER_TABLE:
        if (r.outputLength < table.size()) return {vyraimctl::kStatusBufferTooSmall, r.outputLength, {}};
        return {0, table.size(), table};
      case IOCTL_VYRAIM_GET_ADAPTER_TABLE: return Adapters(r);
      case IOCTL_VYRAIM_GET_FILTER_ENTRIES:
      case IOCTL_VYRAIM_GET_FILTER_ENTRIES_EX: return Entries(r);
      default: return {0, r.outputLength, {}};
    }
  }

  Reply Adapters(const Request& r) {
    // A 12-byte header comes first: its own length at 0 and 8, and at 4 the adapter count, which
    // goes up with each record.
    Bytes b(12, 0);
    Le32At(b, 0, 12);
    Le32At(b, 8, 12);
    // No adapters is a failure status that still carries the header; the adapters command has to
    // turn it into an ordinary empty list.
    if (adapters.empty()) return {vyraimctl::kStatusUnsuccessful, 12, b};
    for (const auto& [name, ip] : adapters) {
      // Kept as an index, not a pointer, because the resize may move the buffer.
      const size_t at = b.size();
      b.resize(at + 36 + name.size(), 0);
      // Each record states its own length, from which the next one can be found: 36 + 6 = 42 for
      // vytap0.
      Le32At(b, at, static_cast<uint32_t>(36 + name.size()));
      // With the last byte below, the hardware address reads 02:00:00:00:00:05 for every adapter.
      b[at + 4] = 0x02;
      b[at + 9] = 0x05;
      std::copy(ip.begin(), ip.end(), &b[at + 12]);
      // Two pairs of offset and length, counted from the record's start. For vytap0 the name has 8
      // bytes at 32, two zero bytes included, and the second piece has 2 bytes at 40, which ends
      // at 42, the record's length.
      Le32At(b, at + 16, 32);
      Le32At(b, at + 20, static_cast<uint32_t>(name.size() + 2));
      Le32At(b, at + 24, static_cast<uint32_t>(32 + name.size() + 2));
      Le32At(b, at + 28, 2);
      std::copy(name.begin(), name.end(), &b[at + 32]);
      Le32At(b, 4, Le32Of(b, 4) + 1);
    }
    // The size through the first record that does not fit.
    if (r.outputLength < b.size()) return {vyraimctl::kStatusBufferTooSmall, b.size(), {}};
    return {0, b.size(), b};
  }

  Reply Entries(const Request& r) {
    // The two queries differ here only in record size; the fields filled in below sit at the same
    // offsets in both.
    const size_t size = r.code == IOCTL_VYRAIM_GET_FILTER_ENTRIES_EX ? 40 : 28;
    Bytes b(20 + size * entries, 0);
    // The first 20 bytes of the query come back as the answer's header, with the count written
    // over offset 12. The query must be at least that long.
    std::copy(r.input.begin(), r.input.begin() + 20, b.begin());
    Le32At(b, 12, static_cast<uint32_t>(entries));
    for (size_t i = 0; i < entries; i++) {
      const size_t at = 20 + size * i;
      Le32At(b, at, static_cast<uint32_t>(size));
      Le32At(b, at + 4, 1);
      b[at + 8] = 6;
      // The handle is stored high byte first, unlike the 32-bit fields: entry 199 has 8391, or
      // 0x20C7, stored as 20 C7.
      b[at + 20] = static_cast<uint8_t>((8192 + i) >> 8);
      b[at + 21] = static_cast<uint8_t>(8192 + i);
    }
    // The entry query says only that the buffer was too small.
    if (r.outputLength < b.size()) return {vyraimctl::kStatusBufferTooSmall, r.outputLength, {}};
    return {0, b.size(), b};
  }
};

struct Result {
  // Not a status the tests accept, so a Result that was never filled in cannot pass for success.
  int exit = -1;
  std::string out;
  std::string err;
};

class CtlTest : public ::testing::Test {
 protected:
  // Goes through the virtual Handle on each request, which lets a derived fixture change the
  // answers without building another bridge.
  CtlTest() : bridge_([this](const Request& r) { return Handle(r); }) {}

  virtual Reply Handle(const Request& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_.Answer(r);
  }

  Result Ctl(std::vector<std::string> args) {
    // Put in front of the command, where global options go; a --json given by the test follows it.
    args.insert(args.begin(), {"--run-dir", bridge_.Dir()});
    return Raw(args);
  }
  // Adds no --run-dir, for the cases where that option would itself change the outcome.
  static Result Raw(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    Result result;
    result.exit = vyraimctl::Run(args, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = bridge_.Dir() + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is handed out.
    std::ofstream(path) << text;
    return path;
  }
  // The device, locked against the bridge's thread for one statement.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    FakeDevice* device;
    FakeDevice* operator->() { return device; }
  };
  // Do not call Ctl, or Device() a second time, in the same statement: the lock is held until the
  // statement ends, and the bridge's thread needs it to answer.
  Locked Device() { return {std::unique_lock<std::mutex>(mutex_), &device_}; }

  std::mutex mutex_;
  FakeDevice device_;
  // Declared last, so it is built after the mutex and the device its handler uses and destroyed
  // before them.
  FakeBridge bridge_;
};

// One row for each way to name addresses. Zero ports and the empty flags list are written out
// because the JSON of table show is compared with this text as a whole.
const char* const kTable = R"({"filter_port":9000,"control_port":9001,"passthru_port":0,"tunnel_port":9003,
  "agent_ip":"172.31.255.1","agent_mac":"02:aa:00:00:00:01","rows":[
  {"subnet":"10.88.0.0/16","proto":"tcp","port":0,"flags":["protocol"],"exclude":["10.88.0.1"]},
  {"range":"10.66.0.1-10.66.0.9","proto":"udp","port":53,"flags":["port"]},
  {"host":"10.77.0.9","proto":"icmp","port":8,"flags":[]},
  {"wildcard":true,"proto":"tcp","port":25,"flags":["port_reject"]}]})";

TEST_F(CtlTest, UsageErrorsExitTwoAndSendNothing) {
  const std::string bad = Write("bad.json", "{\"filter_port\":");
  const std::string unknown = Write("unknown.json", R"({"filter_port":9000,"colour":"red"})");
  const std::string wrongOp = Write("op.json", R"({"op":"ioctl","filter_port":9000})");
  const std::string badRow = Write("row.json", R"({"rows":[{"subnet":"10.0.0.0/40"}]})");
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "usage:"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"table"}, "table: say set FILE or show"},
      {{"table", "set"}, "table set takes one FILE"},
      {{"table", "show", "now"}, "table show takes nothing more"},
      {{"entries"}, "entries takes one ADAPTER"},
      {{"version", "2"}, "version takes nothing more"},
      {{"key", "00112233"}, "32 hex digits"},
      {{"key", "zz112233445566778899aabbccddeeff"}, "32 hex digits"},
      {{"key", "a", "b"}, "key takes at most one HEX"},
      {{"heartbeat", "maybe"}, "ignore or require"},
      {{"ipv6-dns-drop"}, "ipv6-dns-drop takes on or off"},
      {{"ipv6-dns-drop", "yes"}, "say on or off"},
      {{"debug"}, "debug takes one FLAGS"},
      {{"debug", "0x100000000"}, "32-bit number"},
      {{"debug", "12a"}, "32-bit number"},
      {{"debug", "4294967296"}, "32-bit number"},
      {{"--frobnicate", "version"}, "unknown option --frobnicate"},
      {{"--timeout", "0", "version"}, "--timeout"},
      {{"--socket", "/tmp/x", "version"}, "give one"},
      {{"table", "set", bridge_.Dir() + "/missing.json"}, "cannot read"},
      {{"table", "set", bad}, "not valid JSON"},
      {{"table", "set", unknown}, "colour"},
      {{"table", "set", wrongOp}, "\"op\" must be \"table\""},
      {{"table", "set", badRow}, "rows[0].subnet"},
  };
  for (const auto& c : cases) {
    const Result r = Ctl(c.args);
    std::string joined;
    for (const std::string& a : c.args) joined.append(a).append(" ");
    EXPECT_EQ(r.exit, vyraimctl::kExitUsage) << joined;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << joined << ": " << r.err;
    EXPECT_EQ(r.out, "") << joined;
  }
  // Covers the table files as well: they are read and checked in full before anything is sent.
  EXPECT_TRUE(bridge_.Requests().empty());
  // Needs Raw, since Ctl would add --run-dir and the complaint could then be about giving both
  // options.
  EXPECT_EQ(Raw({"--socket"}).exit, vyraimctl::kExitUsage);
  const Result help = Raw({"--help"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_NE(help.out.find("entries ADAPTER"), std::string::npos);
}

TEST_F(CtlTest, AKeyGivenIsSentAndNeverShown) {
  const std::string hex = "00112233445566778899aabbccddeeff";
  const Result r = Ctl({"key", hex});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "key set (given)\n");
  EXPECT_EQ(Device()->key, *frames::ParseHex(hex, nullptr));

  // A second key is refused by the device, and the refusal says so by name.
  const Result again = Ctl({"key", "ffeeddccbbaa99887766554433221100"});
  EXPECT_EQ(again.exit, vyraimctl::kExitRefused);
  EXPECT_NE(again.err.find("STATUS_SHARING_VIOLATION (0xC0000043)"), std::string::npos) << again.err;
  EXPECT_EQ(again.out, "");
  for (const Result& each : {r, again}) {
    // Only the first digits of each key are searched for, so a shortened key in the output is
    // caught as well.
    EXPECT_EQ(each.out.find("0011"), std::string::npos);
    EXPECT_EQ(each.err.find("ffee"), std::string::npos);
    EXPECT_EQ(each.err.find("0011"), std::string::npos);
  }
}

TEST_F(CtlTest, ARandomKeyIsSixteenFreshBytes) {
  ASSERT_EQ(Ctl({"--json", "key"}).out, "{\"key\":\"set\",\"source\":\"random\"}\n");
  const Bytes first = Device()->key;
  // Without the removal the device would refuse the second key with a sharing violation.
  EXPECT_EQ(Ctl({"key", "remove"}).out, "key removed\n");
  const Result r = Ctl({"key"});
  EXPECT_EQ(r.exit, 0);
  ASSERT_EQ(first.size(), 16u);
  // Two random 16-byte keys are equal with a chance of 1 in 2^128, so a match means the bytes were
  // not fresh.
  EXPECT_NE(Device()->key, first);
  EXPECT_EQ(r.out.find(frames::HexText(Device()->key).substr(0, 8)), std::string::npos);
}

TEST_F(CtlTest, TheTableSetIsTheRunnersBytesAndShowsBackAsGiven) {
  const std::string file = Write("table.json", kTable);
  const Result set = Ctl({"table", "set", file});
  ASSERT_EQ(set.exit, 0) << set.err;
  EXPECT_EQ(set.out, "table set: 4 rows\n");

  const json given = json::parse(kTable);
  sim::Reader reader(given, "table");
  // The runner's parser builds the expected bytes from the same JSON, so the layout is not spelled
  // out a second time here.
  const Bytes expected = sim::ParseTable(reader).in;
  const std::vector<Request> requests = bridge_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, IOCTL_VYRAIM_SET_FILTER_TABLE);
  EXPECT_EQ(requests[0].input, expected);

  const Result shown = Ctl({"--json", "table", "show"});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  // The device cleared two bits in each row when it stored the table, and the result must still
  // equal the input, so those bits may not show up as a difference.
  EXPECT_EQ(json::parse(shown.out), given);

  const Result text = Ctl({"table", "show"});
  // Row 2 has an empty flags list, and the text leaves the word out, while the JSON above keeps
  // the list.
  EXPECT_EQ(text.out,
            "filter port 9000 control port 9001 passthru port 0 tunnel port 9003\n"
            "agent 172.31.255.1 lladdr 02:aa:00:00:00:01\n"
            "4 rows\n"
            "  0: subnet 10.88.0.0/16 proto tcp port 0 flags protocol exclude 10.88.0.1\n"
            "  1: range 10.66.0.1-10.66.0.9 proto udp port 53 flags port\n"
            "  2: host 10.77.0.9 proto icmp port 8\n"
            "  3: wildcard proto tcp port 25 flags port_reject\n");
}

TEST_F(CtlTest, ARunnersTableLineIsTaken) {
  std::string line = kTable;
  // Position 1 is right behind the opening brace, so kTable must start with that brace and nothing
  // before it.
  line.insert(1, "\"op\":\"table\",");
  EXPECT_EQ(Ctl({"table", "set", Write("line.json", line)}).exit, 0);
}

TEST_F(CtlTest, KeyAndTableFromStdin) {
  const auto withStdin = [&](const std::string& text, std::vector<std::string> args) {
    std::istringstream in(text);
    std::streambuf* const old = std::cin.rdbuf(in.rdbuf());
    const Result r = Ctl(std::move(args));
    // Restored before the local stream goes away; otherwise std::cin would keep a pointer to a
    // destroyed buffer.
    std::cin.rdbuf(old);
    return r;
  };
  // Upper-case digits and the trailing newline are both accepted and give the same bytes as the
  // lower-case form.
  const Result key = withStdin("00112233445566778899AABBCCDDEEFF\n", {"key", "-"});
  EXPECT_EQ(key.exit, 0) << key.err;
  EXPECT_EQ(Device()->key, *frames::ParseHex("00112233445566778899aabbccddeeff", nullptr));
  const Result table = withStdin(kTable, {"table", "set", "-"});
  EXPECT_EQ(table.exit, 0) << table.err;
  EXPECT_EQ(table.out, "table set: 4 rows\n");
  EXPECT_EQ(withStdin("0011\n", {"key", "-"}).exit, vyraimctl::kExitUsage);
}

TEST_F(CtlTest, OutputTooSmallIsRetriedLarger) {
  Device()->adapters = {{"vytap0", {10, 77, 0, 5}}, {"vytap1", {10, 78, 0, 5}}};
  // More records than the first offer holds: the entry query says only
  // "too small", so the offer doubles.
  Device()->entries = 200;
  const Result r = Ctl({"--json", "entries", "vytap0"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const json answer = json::parse(r.out);
  ASSERT_EQ(answer["entries"].size(), 200u);
  EXPECT_EQ(answer["entries"][199]["handle"], 8192 + 199);
  EXPECT_EQ(answer["ip"], "10.77.0.5");
  std::vector<uint32_t> offers;
  for (const Request& q : bridge_.Requests()) {
    if (q.code == IOCTL_VYRAIM_GET_FILTER_ENTRIES_EX) {
      offers.push_back(q.outputLength);
      // The address starts at offset 4 of the query. The adapters differ only in its second byte,
      // 77 or 78, so the next check tells which one was asked about.
      EXPECT_EQ(q.input[4], 10);
      EXPECT_EQ(q.input[5], 77) << "the query carries the adapter's address";
    }
  }
  ASSERT_GE(offers.size(), 2u);
  for (size_t i = 1; i < offers.size(); i++) EXPECT_EQ(offers[i], 2 * offers[i - 1]);
  // 200 records of 40 bytes and the 20-byte header come to 8020 bytes.
  EXPECT_GE(offers.back(), 20u + 40 * 200);

  // The adapter table reports the size it needs: asked again with exactly that.
  Device()->adapters.resize(200, {"an-adapter-with-a-long-name", {10, 0, 0, 1}});
  const Result adapters = Ctl({"--json", "adapters"});
  ASSERT_EQ(adapters.exit, 0) << adapters.err;
  EXPECT_EQ(json::parse(adapters.out)["adapters"].size(), 200u);
  const std::vector<Request> requests = bridge_.Requests();
  ASSERT_GE(requests.size(), 2u);
  // The header, two records with 6-letter names and 198 with 27-letter names: 12 + 84 + 12474 =
  // 12570.
  const size_t needed = 12 + 2 * (36 + 6) + 198 * (36 + 27);
  EXPECT_EQ(requests.back().outputLength, needed);
}

TEST_F(CtlTest, AdaptersAndEntriesReadable) {
  EXPECT_EQ(Ctl({"adapters"}).out, "no adapters bound\n") << "no adapter is not an error";
  // The second name contains an escape character, which a terminal would act on; the readable
  // output must print it as the four characters \x1b.
  Device()->adapters = {{"vytap0", {10, 77, 0, 5}}, {"evil\x1b[2J", {10, 78, 0, 5}}};
  Device()->entries = 1;
  const Result adapters = Ctl({"adapters"});
  EXPECT_EQ(adapters.out,
            "vytap0: lladdr 02:00:00:00:00:05 inet 10.77.0.5\n"
            "evil\\x1b[2J: lladdr 02:00:00:00:00:05 inet 10.78.0.5\n");
  // An adapter can be named by its address too. The zero addresses and ports are fields the fake
  // device leaves unset.
  EXPECT_EQ(Ctl({"entries", "10.77.0.5"}).out,
            "vytap0 inet 10.77.0.5: 1 entry\n  tcp 0.0.0.0:0 > 0.0.0.0:0 handle 8192 close-state 0\n");
  const Result missing = Ctl({"entries", "vytap9"});
  // The device refused nothing here, yet an unknown adapter ends with the same exit status as a
  // refusal.
  EXPECT_EQ(missing.exit, vyraimctl::kExitRefused);
  EXPECT_NE(missing.err.find("no adapter named vytap9"), std::string::npos);

  const Result stats = Ctl({"--json", "stats"});
  ASSERT_EQ(stats.exit, 0) << stats.err;
  const json s = json::parse(stats.out);
  EXPECT_EQ(s["version"], "1.1.3.3");
  // The fake device reports its one entry for each adapter asked about, so two adapters add up to
  // 2.
  EXPECT_EQ(s["entries"], 2);
  EXPECT_EQ(s["adapters"].size(), 2u);
}

TEST_F(CtlTest, OneValueSettingsSendTheirValue) {
  const struct {
    std::vector<std::string> args;
    uint32_t code;
    uint32_t value;
    const char* out;
  } cases[] = {
      {{"debug", "0x104"}, IOCTL_VYRAIM_SET_DEBUG_FLAGS, 0x104, "debug flags 0x00000104\n"},
      {{"debug", "4294967295"}, IOCTL_VYRAIM_SET_DEBUG_FLAGS, 0xFFFFFFFF, "debug flags 0xffffffff\n"},
      {{"heartbeat"}, IOCTL_VYRAIM_SET_IGNORE_HEARTBEATS, 1, "heartbeats ignored: the agent counts as alive\n"},
      {{"heartbeat", "require"}, IOCTL_VYRAIM_SET_IGNORE_HEARTBEATS, 0,
       "heartbeats required: the agent counts as alive while they come\n"},
      {{"ipv6-dns-drop", "on"}, IOCTL_VYRAIM_SET_IPV6_DNS_DROP, 1, "IPv6 DNS queries dropped\n"},
      {{"ipv6-dns-drop", "off"}, IOCTL_VYRAIM_SET_IPV6_DNS_DROP, 0, "IPv6 DNS queries passed\n"},
  };
  for (const auto& c : cases) {
    const size_t before = bridge_.Requests().size();
    const Result r = Ctl(c.args);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    const std::vector<Request> requests = bridge_.Requests();
    // Exactly one request more than before, which also makes the last one in the list this
    // command's.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().code, c.code);
    ASSERT_EQ(requests.back().input.size(), 4u);
    EXPECT_EQ(Le32Of(requests.back().input, 0), c.value);
  }
  EXPECT_EQ(Ctl({"version"}).out, "vyraim 1.1.3.3\n");
}

TEST_F(CtlTest, EveryCommandsJsonIsOneDocument) {
  // The entries command below needs an adapter by this name to find.
  Device()->adapters = {{"vytap0", {10, 77, 0, 5}}};
  Ctl({"table", "set", Write("table.json", kTable)});
  const std::vector<std::vector<std::string>> commands = {
      {"version"}, {"table", "show"}, {"adapters"},         {"entries", "vytap0"}, {"key"},
      {"debug", "0"}, {"heartbeat", "ignore"}, {"stats"}, {"table", "set", Write("t.json", kTable)}};
  // Taken by value so that --json can be put in front; the command's name is then args[1].
  for (std::vector<std::string> args : commands) {
    args.insert(args.begin(), "--json");
    const Result r = Ctl(args);
    EXPECT_EQ(r.exit, 0) << args[1] << ": " << r.err;
    EXPECT_TRUE(json::accept(r.out)) << args[1] << ": " << r.out;
    // The first newline is also the last character, so the document is on one line and nothing
    // follows it.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << args[1];
  }
}

TEST_F(CtlTest, ARefusalIsExitOneWithTheStatusByName) {
  Device()->refuseWith = 0xC0000022;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"table", "show"}, {"debug", "1"}, {"adapters"}}) {
    const Result r = Ctl(args);
    // For adapters this differs from the empty list, where a failure status still ends in exit 0.
    EXPECT_EQ(r.exit, vyraimctl::kExitRefused) << args[0];
    EXPECT_NE(r.err.find("the device refused: STATUS_ACCESS_DENIED (0xC0000022)"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CtlUnreachable, NoSocketIsExitThree) {
  const Result r = [] {
    std::ostringstream out;
    std::ostringstream err;
    Result result;
    // The directory does not exist, so connecting fails before any request; no fixture and no
    // bridge are needed.
    result.exit = vyraimctl::Run({"--run-dir", "/nonexistent/vyraim", "version"}, out, err);
    result.err = err.str();
    return result;
  }();
  EXPECT_EQ(r.exit, vyraimctl::kExitUnreachable);
  EXPECT_NE(r.err.find("cannot reach /nonexistent/vyraim/control.sock"), std::string::npos) << r.err;
}

// A bridge that hangs up, goes silent, or sends more than was asked for.
class BrokenBridgeTest : public CtlTest {
 protected:
  Reply Handle(const Request& r) override {
    std::string mode;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Copied under the lock because the test's thread changes mode_ between commands while this
      // runs on the bridge's.
      mode = mode_;
    }
    if (mode == "hang up") return Reply{0, 0, {}, true};
    if (mode == "silent") return Reply{0, 0, {}, false, true};
    // The version answer is 4 bytes long, so 64 is more than the command can accept.
    Reply reply{0, 64, Bytes(64, 1)};
    reply.uncut = true;
    (void)r;
    return reply;
  }
  std::string mode_;
};

TEST_F(BrokenBridgeTest, ABrokenBridgeIsExitThreeWithinTheTimeout) {
  // Only the silent bridge is waited for; the others answer at once, and a
  // loaded machine must not turn their answer into a timeout.
  const struct {
    const char* mode;
    const char* timeout;
    const char* says;
  } cases[] = {
      {"hang up", "30", "the bridge closed the connection"},
      {"silent", "0.2", "the bridge did not answer in time"},
      {"overlong", "30", "malformed answer"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      mode_ = c.mode;
    }
    const auto start = std::chrono::steady_clock::now();
    const Result r = Ctl({"--timeout", c.timeout, "version"});
    EXPECT_EQ(r.exit, vyraimctl::kExitUnreachable) << c.mode;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.mode << ": " << r.err;
    // The limit lies below the 30-second timeout, so a hang-up or an overlong answer that was
    // noticed only when the timeout ran out fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.mode;
  }
}

}  // namespace
