// vyraim-live on real TAP devices: a namespace's stack pings the gateway
// on the far side of the plug-in, the frames cross both ways and land in
// the pcap files, and the plug-in comes back whole.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "live_process.h"
#include "pcap_files.h"
#include "vyraim/control.h"
#include "vyraim/ctl_client.h"

namespace live_test {
namespace {

// An IPv4 ICMP echo (Type 8) or echo reply (Type 0) from Src to Dst.
bool IsEcho(const std::vector<uint8_t>& f, uint8_t type, const uint8_t (&src)[4], const uint8_t (&dst)[4]) {
  if (f.size() < 14 + 20 + 8 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 1) return false;
  const size_t ihl = static_cast<size_t>(f[14] & 0x0F) * 4;
  return std::equal(src, src + 4, f.begin() + 14 + 12) && std::equal(dst, dst + 4, f.begin() + 14 + 16) &&
         f.size() > 14 + ihl && f[14 + ihl] == type;
}

size_t CountEchoes(const std::string& path, uint8_t type, const uint8_t (&src)[4], const uint8_t (&dst)[4]) {
  std::string why;
  const auto frames = sim::ReadCapture(path, &why);
  EXPECT_TRUE(frames) << path << ": " << why;
  if (!frames) return 0;
  return static_cast<size_t>(std::count_if(frames->begin(), frames->end(), [&](const sim::CapturedFrame& f) {
    return IsEcho(f.data, type, src, dst);
  }));
}

// Two namespaces, the client's with the stack TAP and the wire's with the
// gateway on the wire TAP; removed with their devices at the end.
class TapBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for TAP devices and network namespaces";
    struct stat tun = {};
    if (stat("/dev/net/tun", &tun) != 0) GTEST_SKIP() << "no /dev/net/tun: TAP devices cannot be made here";
    const std::string id = std::to_string(getpid());
    client_ = "vy-t-" + id + "c";
    wire_ = "vy-t-" + id + "w";
    stackTap_ = "vyts" + id;
    wireTap_ = "vytw" + id;
    if (RunQuiet({"ip", "netns", "add", client_}) != 0) GTEST_SKIP() << "network namespaces cannot be made here";
    made_ = true;
    ASSERT_EQ(RunQuiet({"ip", "netns", "add", wire_}), 0);
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"ip", "-n", client_, "tuntap", "add", "dev", stackTap_, "mode", "tap"},
             {"ip", "-n", client_, "link", "set", stackTap_, "address", "02:00:00:00:00:05"},
             {"ip", "-n", client_, "addr", "add", "10.79.0.5/24", "dev", stackTap_},
             {"ip", "-n", client_, "link", "set", stackTap_, "up"},
             {"ip", "-n", wire_, "tuntap", "add", "dev", wireTap_, "mode", "tap"},
             {"ip", "-n", wire_, "addr", "add", "10.79.0.1/24", "dev", wireTap_},
             {"ip", "-n", wire_, "link", "set", wireTap_, "up"},
         }) {
      ASSERT_EQ(RunQuiet(command), 0) << command[3] << " " << command[4];
    }
  }
  void TearDown() override {
    if (!made_) return;
    RunQuiet({"ip", "-n", client_, "link", "del", stackTap_});
    RunQuiet({"ip", "-n", wire_, "link", "del", wireTap_});
    RunQuiet({"ip", "netns", "del", client_});
    RunQuiet({"ip", "netns", "del", wire_});
  }

  bool StartLive(LiveProcess* live, const std::string& pcap) {
    return live->Start({"--pcap-dir", pcap, "--adapter", stackTap_ + ",wire=" + wireTap_ + ",wire-netns=" + wire_},
                       {"ip", "netns", "exec", client_});
  }
  // Pings the gateway from the client's stack, Count times as fast as the
  // replies come, in 20 s at most; the exit status.
  int Flood(int count) {
    return RunQuiet({"ip", "netns", "exec", client_, "ping", "-q", "-f", "-c", std::to_string(count), "-w", "20",
                     "10.79.0.1"});
  }

  std::string client_, wire_, stackTap_, wireTap_;
  bool made_ = false;
};

// The resident memory of Pid in KiB, or -1.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(TapBridgeTest, PingCrossesThePlugInBothWays) {
  LiveProcess live;
  const std::string pcap = live.RunDir() + "/pcap";
  ASSERT_TRUE(StartLive(&live, pcap)) << "vyraim-live did not become ready";
  // The plug-in's adapter is the stack TAP: its name, MAC and address.
  {
    vyraimctl::Client client;
    std::string error;
    ASSERT_TRUE(client.Connect(live.Socket(), &error)) << error;
    vyraimctl::Answer answer;
    ASSERT_TRUE(client.Call(IOCTL_VYRAIM_GET_ADAPTER_TABLE, {}, 4096, &answer, &error)) << error;
    ASSERT_EQ(answer.status, 0u);
    ADAPTER_INFO_TBL table;
    ADAPTER_INFO record;
    ASSERT_GE(answer.output.size(), sizeof(table) + sizeof(record));
    std::memcpy(&table, answer.output.data(), sizeof(table));
    ASSERT_EQ(table.NumAdapters, 1u);
    ASSERT_LE(size_t{table.AdapterOffset} + sizeof(record), answer.output.size());
    std::memcpy(&record, answer.output.data() + table.AdapterOffset, sizeof(record));
    EXPECT_EQ(std::vector<uint8_t>(record.MacAddress, record.MacAddress + 6),
              (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0x05}));
    const uint8_t ip[4] = {10, 79, 0, 5};
    EXPECT_EQ(std::memcmp(&record.IpAddr, ip, 4), 0);
    const size_t name = size_t{table.AdapterOffset} + record.MacNameOffset;
    ASSERT_LE(name + stackTap_.size(), answer.output.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer.output.data() + name), stackTap_.size()), stackTap_);
  }
  // No filter table: the plug-in passes the stack's frames to the wire and
  // the replies back up.
  EXPECT_EQ(RunQuiet({"ip", "netns", "exec", client_, "ping", "-c", "2", "-i", "0.2", "-w", "5", "10.79.0.1"}), 0);
  EXPECT_EQ(live.Stop(), kWhole);
  EXPECT_EQ(live.Exit(), 0);

  const uint8_t host[4] = {10, 79, 0, 5};
  const uint8_t gateway[4] = {10, 79, 0, 1};
  const std::string base = pcap + "/" + stackTap_;
  EXPECT_GE(CountEchoes(base + "-sent.pcap", 8, host, gateway), 2u);
  EXPECT_GE(CountEchoes(base + "-wire-out.pcap", 8, host, gateway), 2u);
  EXPECT_GE(CountEchoes(base + "-wire-in.pcap", 0, gateway, host), 2u);
  // Passed on the way in, the replies are the stack's and not handed up.
  EXPECT_EQ(CountEchoes(base + "-up.pcap", 0, gateway, host), 0u);
}

TEST_F(TapBridgeTest, BurstOfFramesBesideRequestsDoesNotGrowMemory) {
  LiveProcess live;
  ASSERT_TRUE(StartLive(&live, live.RunDir() + "/pcap")) << "vyraim-live did not become ready";
  // Once its buffers, pools and the allocator's arenas are warm, each ping
  // is four frames through the bridge (sent, out, in, passed up) and none of
  // them may leave memory behind: a record kept per frame would be
  // megabytes by the end. A client asks the device all along, so that the
  // readers, the timers and the requests meet in the plug-in.
  ASSERT_EQ(Flood(2000), 0);
  std::atomic<bool> flooding{true};
  std::atomic<int> answered{0};
  std::thread asker([&] {
    vyraimctl::Client client;
    std::string error;
    if (!client.Connect(live.Socket(), &error)) return;
    vyraimctl::Answer answer;
    while (flooding && client.Call(IOCTL_VYRAIM_GET_ADAPTER_TABLE, {}, 4096, &answer, &error) && answer.status == 0) {
      answered++;
    }
  });
  const long before = ResidentKiB(live.Pid());
  EXPECT_EQ(Flood(10000), 0);
  const long after = ResidentKiB(live.Pid());
  flooding = false;
  asker.join();
  EXPECT_GT(answered, 0);
  EXPECT_EQ(live.Stop(), kWhole);
  EXPECT_EQ(live.Exit(), 0);
#ifndef VYRAIM_SANITIZED
  // A sanitizer's shadow and quarantine grow with the work: the figure
  // means something in a plain build only.
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 512) << "from " << before << " KiB to " << after << " KiB";
#else
  (void)before;
  (void)after;
#endif
}

}  // namespace
}  // namespace live_test
