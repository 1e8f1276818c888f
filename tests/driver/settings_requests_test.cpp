// The settings requests: the driver key with its held and free states and
// the heartbeat it gives, the switches and values the packet path reads,
// and the version. Each short input is refused without being read.
#include <arpa/inet.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "control_fixture.h"
#include "filter/proxy_status.h"

namespace vyraim_test {
namespace {

using Lines = std::vector<std::string>;
using Key = std::array<uint8_t, 16>;
using MacAddr = std::array<uint8_t, 6>;

constexpr int64_t kSecond = 10'000'000;

Key KeyOf(uint8_t seed) {
  Key key;
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

std::vector<uint8_t> BytesOf(const Key& key, size_t extra = 0) {
  std::vector<uint8_t> b(key.begin(), key.end());
  b.insert(b.end(), extra, 0xEE);
  return b;
}

Key StoredKey() {
  Key key;
  std::memcpy(key.data(), MacBlock.DriverKey, key.size());
  return key;
}

MacAddr StoredMac() {
  MacAddr mac;
  std::memcpy(mac.data(), MacBlock.MacCompareAddr, mac.size());
  return mac;
}

class SettingsTest : public ControlTest {
 protected:
  // The handler's entry and exit traces around its own lines.
  static Lines Traced(const std::string& handler, Lines lines) {
    lines.insert(lines.begin(), "==>" + handler + "\n");
    lines.push_back("<== " + handler + "\n");
    return Dispatched(lines);
  }
};

TEST_F(SettingsTest, DriverKeyIsHeldUntilRemovedAndRemovalClearsTheOptionsAndTurnsArpOn) {
  Open(DBG_IOCTL);
  const MacAddr kOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const MacAddr kMacA = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  const MacAddr kMacB = {0x02, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  const Key kZero{}, k1 = KeyOf(0x10), k2 = KeyOf(0x80);
  AgentTable resetting;
  resetting.rows = {Rule(Ip(10, 0, 0, 0), Ip(255, 0, 0, 0), 6, 80, SubnetFlagPort | SubnetFlagResetUnknown)};
  const Lines kRemoved = Dispatched({"Old ARP filter flag = 0\n", "New ARP filter flag = 1\n",
                                     "==>IoctlRemoveDriverKey\n", "<== IoctlRemoveDriverKey\n"});
  const Lines kRemovedAgain = Dispatched({"Old ARP filter flag = 1\n", "New ARP filter flag = 1\n",
                                          "==>IoctlRemoveDriverKey\n", "<== IoctlRemoveDriverKey\n"});
  struct Step {
    const char* name;
    ULONG code;
    std::vector<uint8_t> input;
    NTSTATUS status;
    Lines lines;  // empty: not looked at
    Key key;
    UCHAR inUse;
    MacAddr mac;
    ULONG arp;
    ULONG options;
  };
  const Step steps[] = {
      {"compare address", kSetMacCompare, std::vector<uint8_t>(kMacA.begin(), kMacA.end()), STATUS_SUCCESS,
       Traced("IoctlSetMACCompareFlag", {}), kZero, 0, kMacA, 1, 0},
      {"key one byte short", kSetDriverKey, std::vector<uint8_t>(15, 0x77), STATUS_BUFFER_TOO_SMALL,
       Traced("IoctlSetDriverKey", {"Input buffer too small: 15\n"}), kZero, 0, kMacA, 1, 0},
      {"first key, 20 bytes", kSetDriverKey, BytesOf(k1, 4), STATUS_SUCCESS,
       Traced("IoctlSetDriverKey", {"Driver not in use!\n"}), k1, 1, kOnes, 1, 0},
      {"another compare address", kSetMacCompare, std::vector<uint8_t>(kMacB.begin(), kMacB.end()), STATUS_SUCCESS,
       {}, k1, 1, kMacB, 1, 0},
      {"second key while held", kSetDriverKey, BytesOf(k2), NtStatus(0xC0000043),
       Traced("IoctlSetDriverKey", {"Driver already in use!\n"}), k1, 1, kMacB, 1, 0},
      {"ARP filtering off", kSetArpFilterFlag, Le32(0), STATUS_SUCCESS, {}, k1, 1, kMacB, 0, 0},
      {"table with the reset option", kSetFilterTable, Encode(resetting), STATUS_SUCCESS, {}, k1, 1, kMacB, 0,
       FILTER_OPTION_RESET_UNKNOWN},
      // The key's bytes stay: messages still carry and are compared with it.
      {"removal", kRemoveDriverKey, {}, STATUS_SUCCESS, kRemoved, k1, 0, kMacB, 1, 0},
      {"removal with no key held", kRemoveDriverKey, {}, STATUS_SUCCESS, kRemovedAgain, k1, 0, kMacB, 1, 0},
      {"new key once free", kSetDriverKey, BytesOf(k2), STATUS_SUCCESS, {}, k2, 1, kOnes, 1, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Reply reply = Send(s.code, s.input, 8);
    EXPECT_EQ(reply.status, s.status);
    EXPECT_EQ(reply.information, 8u);
    if (!s.lines.empty()) {
      EXPECT_EQ(reply.lines, s.lines);
    }
    EXPECT_EQ(StoredKey(), s.key);
    EXPECT_EQ(MacBlock.DriverInUse, s.inUse);
    EXPECT_EQ(StoredMac(), s.mac);
    EXPECT_EQ(ArpFilterFlag(), s.arp);
    EXPECT_EQ(MacBlock.FilterOptions, s.options);
  }
}

// Only a key that is taken counts as a heartbeat.
TEST_F(SettingsTest, TakenKeyMarksTheAgentAliveFor40Seconds) {
  Open(0);
  EXPECT_FALSE(FilterCheckProxyStatus());
  ASSERT_EQ(Send(kSetDriverKey, BytesOf(KeyOf(1))).status, STATUS_SUCCESS);
  EXPECT_TRUE(FilterCheckProxyStatus());
  km::ClockAdvance(40 * kSecond);
  EXPECT_TRUE(FilterCheckProxyStatus());
  ASSERT_EQ(Send(kSetDriverKey, BytesOf(KeyOf(2))).status, NtStatus(0xC0000043));
  km::ClockAdvance(kSecond);
  EXPECT_FALSE(FilterCheckProxyStatus());

  ASSERT_EQ(Send(kRemoveDriverKey, {}).status, STATUS_SUCCESS);
  EXPECT_FALSE(FilterCheckProxyStatus());
  ASSERT_EQ(Send(kSetDriverKey, BytesOf(KeyOf(3))).status, STATUS_SUCCESS);
  EXPECT_TRUE(FilterCheckProxyStatus());
}

TEST_F(SettingsTest, OfKeysSentAtOnceExactlyOneIsTaken) {
  Open(0);
  constexpr int kAgents = 8;
  std::atomic<int> taken{0};
  std::atomic<int> refused{0};
  std::atomic<int> winner{-1};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAgents; t++) {
    threads.emplace_back([&, t] {
      km::UserHandle handle;
      ASSERT_EQ(km::UserOpen("\\\\.\\Vyraim", &handle), STATUS_SUCCESS);
      std::vector<uint8_t> none;
      // Every agent has its handle before any sends its key.
      ready++;
      while (ready < kAgents) std::this_thread::yield();
      NTSTATUS status = km::UserDeviceIoControl(handle, kSetDriverKey, BytesOf(KeyOf(static_cast<uint8_t>(16 * t))),
                                                &none)
                            .status;
      if (status == STATUS_SUCCESS) {
        taken++;
        winner = t;
      } else if (status == NtStatus(0xC0000043)) {
        refused++;
      }
      km::UserClose(&handle);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(refused, kAgents - 1);
  ASSERT_GE(winner, 0);
  EXPECT_EQ(StoredKey(), KeyOf(static_cast<uint8_t>(16 * winner)));
}

// 0x80E, 0x80F and 0x807 take a u32; 0x807 keeps only whether it is zero.
TEST_F(SettingsTest, WordSettersTakeTheFirstFourBytesAndRefuseFewer) {
  Open(DBG_IOCTL);
  struct Setter {
    const char* handler;
    ULONG code;
    std::function<ULONG()> stored;
    std::function<ULONG(ULONG)> kept;
    std::function<Lines(ULONG)> lines;
  };
  const Setter setters[] = {
      {"IoctlSetIgnoreHeartBeats", kSetIgnoreHeartBeats, [] { return LoadRelaxed(IgnoreHeartBeats); },
       [](ULONG v) { return v; },
       [](ULONG v) {
         return Traced("IoctlSetIgnoreHeartBeats",
                       {km::FormatDebugF("IoctlSetIgnoreHeartBeats new value %d\n", static_cast<int>(v))});
       }},
      {"IoctlSetIPv6DnsDrop", kSetIPv6DnsDrop, [] { return LoadRelaxed(IPv6DnsDrop); }, [](ULONG v) { return v; },
       [](ULONG v) {
         return Traced("IoctlSetIPv6DnsDrop",
                       {km::FormatDebugF("IoctlSetIPv6DnsDrop new value %d\n", static_cast<int>(v))});
       }},
      {"IoctlEnTcpOpts", kEnTcpOpts, [] { return static_cast<ULONG>(MacBlock.EnTcpOpts); },
       [](ULONG v) { return v != 0 ? 1u : 0u; },
       [](ULONG v) {
         return Dispatched({"==>IoctlEnTcpOpts\n", km::FormatDebugF("<== IoctlEnTcpOpts set to %d\n", v != 0 ? 1 : 0)});
       }},
  };
  for (const Setter& s : setters) {
    SCOPED_TRACE(s.handler);
    for (ULONG value : {256u, 0u, 7u}) {
      std::vector<uint8_t> input = Le32(value);
      if (value == 7) input.push_back(0xEE);  // a longer input: the rest is ignored
      Reply reply = Send(s.code, input);
      EXPECT_EQ(reply.status, STATUS_SUCCESS) << value;
      EXPECT_EQ(s.stored(), s.kept(value)) << value;
      EXPECT_EQ(reply.lines, s.lines(value)) << value;
    }
    for (size_t size = 0; size < 4; size++) {
      Reply reply = Send(s.code, std::vector<uint8_t>(size, 0));
      EXPECT_EQ(reply.status, STATUS_BUFFER_TOO_SMALL) << size;
      EXPECT_EQ(s.stored(), s.kept(7)) << size;
      EXPECT_EQ(reply.lines, Traced(s.handler, {km::FormatDebugF("Input buffer too small: %zu\n", size)})) << size;
    }
  }
}

TEST_F(SettingsTest, SpecialGatewayNeedsEightBytes) {
  Open(DBG_IOCTL);
  struct Case {
    std::vector<uint8_t> input;
    NTSTATUS status;
    Lines lines;
    ULONG address;
    USHORT port;
  };
  const Lines kTaken = Traced("IoctlSetVipSpecial", {"RealVpnGatewayIpAddr = 0x0302010A, SpecialProxyPort = 8080\n"});
  const Case cases[] = {
      {{10, 1, 2, 3, 0x1F, 0x90, 0xEE, 0xEE}, STATUS_SUCCESS, kTaken, Ip(10, 1, 2, 3), htons(8080)},
      {{10, 9, 9, 9, 0x00, 0x50, 0xEE}, STATUS_BUFFER_TOO_SMALL,
       Traced("IoctlSetVipSpecial", {"Input buffer too small: 7\n"}), Ip(10, 1, 2, 3), htons(8080)},
      {{}, STATUS_BUFFER_TOO_SMALL, Traced("IoctlSetVipSpecial", {"Input buffer too small: 0\n"}), Ip(10, 1, 2, 3),
       htons(8080)},
      {{10, 0, 0, 1, 0x00, 0x50, 0xEE, 0xEE, 0xEE, 0xEE}, STATUS_SUCCESS,
       Traced("IoctlSetVipSpecial", {"RealVpnGatewayIpAddr = 0x0100000A, SpecialProxyPort = 80\n"}), Ip(10, 0, 0, 1),
       htons(80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    Reply reply = Send(kSetVipSpecial, c.input);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.lines, c.lines);
    EXPECT_EQ(MacBlock.RealVpnGatewayIpAddr, c.address);
    EXPECT_EQ(MacBlock.SpecialProxyPort, c.port);
  }
}

// Another size than 6 is only a warning, unless the input is too short to
// hold an address.
TEST_F(SettingsTest, CompareAddressTakesSixBytes) {
  Open(DBG_IOCTL);
  EXPECT_EQ(StoredMac(), (MacAddr{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));  // since the device was created
  auto wrongSize = [](size_t size) {
    return km::FormatDebugF("Input buffer wrong size. Expect %d bytes, received %zu\n", 6, size);
  };
  struct Case {
    std::vector<uint8_t> input;
    NTSTATUS status;
    Lines lines;
    MacAddr stored;
  };
  const MacAddr kA = {2, 1, 2, 3, 4, 5}, kB = {2, 6, 7, 8, 9, 10};
  const Case cases[] = {
      {{2, 1, 2, 3, 4, 5}, STATUS_SUCCESS, Traced("IoctlSetMACCompareFlag", {}), kA},
      {{2, 6, 7, 8, 9, 10, 0xEE, 0xEE}, STATUS_SUCCESS, Traced("IoctlSetMACCompareFlag", {wrongSize(8)}), kB},
      {{2, 0, 0, 0, 0}, STATUS_BUFFER_TOO_SMALL,
       Traced("IoctlSetMACCompareFlag", {wrongSize(5), "Input buffer too small: 5\n"}), kB},
      {{}, STATUS_BUFFER_TOO_SMALL, Traced("IoctlSetMACCompareFlag", {wrongSize(0), "Input buffer too small: 0\n"}),
       kB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    Reply reply = Send(kSetMacCompare, c.input);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.lines, c.lines);
    EXPECT_EQ(StoredMac(), c.stored);
  }
}

TEST_F(SettingsTest, VersionIsFourBytesWithItsBuildDateLine) {
  Open(DBG_IOCTL | DBG_LOAD);
  // As the compiler writes the build date and time: "Mmm dd yyyy" with the
  // day padded by a space, and "hh:mm:ss".
  static const std::regex kVersionLine(
      "Driver version 1\\.1\\.3\\.3 Build Date/Time is "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ( [1-9]|[12][0-9]|3[01]) [0-9]{4} "
      "at ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]\\.\n");
  struct Case {
    size_t outSize;
    NTSTATUS status;
    ULONG_PTR information;
  };
  for (const Case& c : {Case{16, STATUS_SUCCESS, 4}, Case{4, STATUS_SUCCESS, 4}, Case{3, STATUS_BUFFER_TOO_SMALL, 3}}) {
    SCOPED_TRACE(c.outSize);
    Reply reply = Send(kGetDriverVersion, {}, c.outSize);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.information, c.information);
    std::vector<uint8_t> expected(c.outSize, kFill);
    if (c.status == STATUS_SUCCESS) {
      std::copy_n(std::vector<uint8_t>{1, 1, 3, 3}.begin(), 4, expected.begin());
      ASSERT_EQ(reply.lines.size(), 6u);
      EXPECT_TRUE(std::regex_match(reply.lines[3], kVersionLine)) << reply.lines[3];
      reply.lines[3] = "version";
      EXPECT_EQ(reply.lines, Traced("IoctlGetDriverVersion", {"version"}));
    } else {
      EXPECT_EQ(reply.lines, Traced("IoctlGetDriverVersion", {"Output buffer too small: 3\n"}));
    }
    EXPECT_EQ(reply.out, expected);
  }
  // The version line belongs to bit 0x4 alone.
  SetDebugFlags(DBG_IOCTL);
  EXPECT_EQ(Send(kGetDriverVersion, {}, 4).lines, Traced("IoctlGetDriverVersion", {}));
  SetDebugFlags(DBG_LOAD);
  Reply quiet = Send(kGetDriverVersion, {}, 4);
  ASSERT_EQ(quiet.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(quiet.lines[0], kVersionLine));
}

}  // namespace
}  // namespace vyraim_test
