// The built vyraim-ctl against a running vyraim-live with no adapter: the
// plug-in's control device alone, reached through the real socket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct CtlRun {
  int exit = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Waits at most Limit for Pid; kills it past that. The exit status, or
// 128 + the signal.
int Reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "process " << pid << " outlived its time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The built program, with its output in files of Dir.
CtlRun Spawn(std::vector<std::string> args, const std::filesystem::path& dir) {
  args.insert(args.begin(), VYRAIM_CTL_PATH);
  const std::string out = (dir / "ctl.out").string();
  const std::string err = (dir / "ctl.err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  CtlRun run;
  const int spawned = posix_spawn(&pid, VYRAIM_CTL_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start vyraim-ctl";
    return run;
  }
  run.exit = Reap(pid, std::chrono::seconds(20));
  run.out = Slurp(out);
  run.err = Slurp(err);
  return run;
}

std::filesystem::path ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vyraim-ctl-live-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
  return pattern;
}

// The program itself, not only its commands: what main() exits with.
TEST(CtlProgram, ExitStatusesOfTheBuiltProgram) {
  const std::filesystem::path dir = ScratchDir();
  const CtlRun nobody = Spawn({"--run-dir", (dir / "none").string(), "version"}, dir);
  EXPECT_EQ(nobody.exit, 3);
  EXPECT_NE(nobody.err.find("cannot reach"), std::string::npos) << nobody.err;
  const CtlRun usage = Spawn({"table", "set"}, dir);
  EXPECT_EQ(usage.exit, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(Spawn({"--help"}, dir).exit, 0);
  std::filesystem::remove_all(dir);
}

#if defined(VYRAIM_LIVE_PATH)

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ScratchDir();
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string runDir = (dir_ / "run").string();
    std::vector<std::string> args = {VYRAIM_LIVE_PATH, "--run-dir", runDir};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&live_, VYRAIM_LIVE_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    liveOut_ = out[0];
    ASSERT_TRUE(ReadUntil("vyraim-live: ready\n", std::chrono::seconds(20))) << liveText_;
  }

  void TearDown() override {
    if (live_ > 0) {
      kill(live_, SIGTERM);
      ReadUntil("ledger whole:", std::chrono::seconds(20));
      EXPECT_EQ(Reap(live_, std::chrono::seconds(20)), 0);
      EXPECT_NE(liveText_.find("pools whole: yes; ledger whole: yes"), std::string::npos) << liveText_;
    }
    if (liveOut_ >= 0) close(liveOut_);
    std::filesystem::remove_all(dir_);
  }

  // Reads the bridge's stdout until Text has come or Limit has passed.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (liveText_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd = {liveOut_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[512];
      const ssize_t n = read(liveOut_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      liveText_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  CtlRun Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--run-dir", (dir_ / "run").string()});
    return Spawn(args, dir_);
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
  pid_t live_ = -1;
  int liveOut_ = -1;
  std::string liveText_;
};

const char* const kTable = R"({"filter_port":9000,"control_port":9001,"passthru_port":0,"tunnel_port":9003,
  "agent_ip":"172.31.255.1","agent_mac":"02:aa:00:00:00:01","rows":[
  {"subnet":"10.88.0.0/16","proto":"tcp","port":0,"flags":["protocol"],"exclude":["10.88.0.1","10.88.0.2"]},
  {"range":"10.66.0.1-10.66.0.9","proto":"udp","port":53,"flags":["port","exclude_reject"]},
  {"excluded_range":"10.88.5.0-10.88.5.255","proto":"tcp","port":0,"flags":["protocol"]},
  {"host":"10.77.0.9","proto":"icmp","port":8,"flags":[]},
  {"wildcard":true,"proto":"tcp","port":25,"flags":["port_reject"]}]})";

TEST_F(LiveTest, CommandsAgainstThePlugInsControlDevice) {
  if (geteuid() != 0) {
    // A plain user is refused as the device refuses one.
    const CtlRun refused = Ctl({"version"});
    EXPECT_EQ(refused.exit, 1) << refused.err;
    EXPECT_NE(refused.err.find("the device refused: STATUS_"), std::string::npos) << refused.err;
    GTEST_SKIP() << "not root: only the plain user's refusal was tried";
  }
  const CtlRun version = Ctl({"--json", "version"});
  EXPECT_EQ(version.exit, 0) << version.err;
  EXPECT_EQ(json::parse(version.out), json::parse(R"({"version":"1.1.3.3"})"));

  const CtlRun key = Ctl({"key"});
  EXPECT_EQ(key.exit, 0) << key.err;
  EXPECT_EQ(key.out, "key set (random)\n");
  // The device holds one key at a time: a second is refused, by name.
  const CtlRun second = Ctl({"key", "00112233445566778899aabbccddeeff"});
  EXPECT_EQ(second.exit, 1);
  EXPECT_NE(second.err.find("STATUS_SHARING_VIOLATION (0xC0000043)"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("00112233"), std::string::npos) << "the key is never shown";
  EXPECT_EQ(Ctl({"key", "remove"}).exit, 0);
  EXPECT_EQ(Ctl({"key", "00112233445566778899aabbccddeeff"}).exit, 0);

  const CtlRun set = Ctl({"table", "set", Write("table.json", kTable)});
  EXPECT_EQ(set.exit, 0) << set.err;
  const CtlRun shown = Ctl({"--json", "table", "show"});
  ASSERT_EQ(shown.exit, 0) << shown.err;
  EXPECT_EQ(json::parse(shown.out), json::parse(kTable));

  EXPECT_EQ(Ctl({"debug", "0x4"}).exit, 0);
  EXPECT_EQ(Ctl({"heartbeat"}).exit, 0);
  const CtlRun adapters = Ctl({"adapters"});
  EXPECT_EQ(adapters.exit, 0) << adapters.err;
  EXPECT_EQ(adapters.out, "no adapters bound\n");
  const CtlRun stats = Ctl({"--json", "stats"});
  EXPECT_EQ(stats.exit, 0) << stats.err;
  EXPECT_EQ(json::parse(stats.out)["table_rows"], 5);
  const CtlRun entries = Ctl({"entries", "vytap0"});
  EXPECT_EQ(entries.exit, 1);
  EXPECT_NE(entries.err.find("no adapter named vytap0"), std::string::npos) << entries.err;
}

#else

TEST(LiveTest, NeedsVyraimLive) { GTEST_SKIP() << "vyraim-live is not part of this build"; }

#endif

}  // namespace
