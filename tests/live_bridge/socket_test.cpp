// The control socket against a running vyraim-live with no adapter: the
// device's answers, requests the server refuses, clients that die, many
// clients at once, and a caller who is not root.
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "live_process.h"
#include "vyraim/control.h"
#include "vyraim/ctl_client.h"

namespace live_test {
namespace {

using vyraimctl::AnswerHeader;
using vyraimctl::RequestHeader;

constexpr uint32_t kStatusAccessDenied = 0xC0000022u;
constexpr uint32_t kStatusInvalidParameter = 0xC000000Du;

int Connect(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  // Nothing here may wait without end on a server that misbehaves.
  timeval limit = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  return fd;
}

// Reads what the server sends until it closes: the bytes, or "timeout".
std::string DrainToClose(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n == 0) return got;
    if (n < 0) return errno == EAGAIN ? "timeout" : got;  // a reset also ends it
    got.append(buffer, static_cast<size_t>(n));
  }
}

void ExpectVersion(const std::string& socket) {
  vyraimctl::Client client;
  std::string error;
  ASSERT_TRUE(client.Connect(socket, &error)) << error;
  vyraimctl::Answer answer;
  ASSERT_TRUE(client.Call(IOCTL_VYRAIM_GET_DRIVER_VERSION, {}, VYRAIM_VERSION_LENGTH, &answer, &error)) << error;
  EXPECT_EQ(answer.status, 0u);
  EXPECT_EQ(answer.information, VYRAIM_VERSION_LENGTH);
  ASSERT_EQ(answer.output.size(), size_t{VYRAIM_VERSION_LENGTH});
  EXPECT_NE(answer.output, std::vector<uint8_t>(VYRAIM_VERSION_LENGTH, 0));
}

class ControlSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(live_.Start()) << "vyraim-live did not become ready"; }
  // Every test ends with the plug-in whole and the bridge gone.
  void TearDown() override {
    EXPECT_EQ(live_.Stop(), kWhole);
    EXPECT_EQ(live_.Exit(), 0);
  }
  LiveProcess live_;
};

TEST_F(ControlSocketTest, SocketIsRootsAloneAndAnswersRequestsInTurn) {
  struct stat info = {};
  ASSERT_EQ(stat(live_.Socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, 0u);

  vyraimctl::Client client;
  std::string error;
  ASSERT_TRUE(client.Connect(live_.Socket(), &error)) << error;
  vyraimctl::Answer answer;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(client.Call(IOCTL_VYRAIM_GET_DRIVER_VERSION, {}, VYRAIM_VERSION_LENGTH, &answer, &error)) << error;
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.output.size(), size_t{VYRAIM_VERSION_LENGTH});
  }
  // The device's own refusal comes back as its status, on a connection
  // that stays usable.
  ASSERT_TRUE(client.Call(VYRAIM_CTL_CODE(0x80F, VYRAIM_METHOD_OUT_DIRECT) + 0x100, {}, 0, &answer, &error)) << error;
  EXPECT_EQ(answer.status, kStatusInvalidParameter);
  const std::vector<uint8_t> flags = {3, 0, 0, 0};
  ASSERT_TRUE(client.Call(IOCTL_VYRAIM_SET_DEBUG_FLAGS, flags, 0, &answer, &error)) << error;
  EXPECT_EQ(answer.status, 0u);
  EXPECT_TRUE(answer.output.empty());
  ASSERT_TRUE(client.Call(IOCTL_VYRAIM_GET_DRIVER_VERSION, {}, VYRAIM_VERSION_LENGTH, &answer, &error)) << error;
  EXPECT_EQ(answer.status, 0u);
}

// What a client sends before it stops, and whether the server answers with
// its refusal before it closes.
struct BadClient {
  const char* name;
  std::vector<uint8_t> bytes;
  bool refused;       // an answer with kStatusBadRequest, then the close
  bool dies = false;  // the client closes at once, reading nothing
};

std::vector<uint8_t> Header(uint32_t magic, uint32_t code, uint32_t input, uint32_t output) {
  const RequestHeader header = {magic, code, input, output};
  const auto* p = reinterpret_cast<const uint8_t*>(&header);
  return {p, p + sizeof(header)};
}

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t keep) {
  bytes.resize(keep);
  return bytes;
}

TEST_F(ControlSocketTest, BadRequestsCloseOnlyTheirConnection) {
  const uint32_t version = IOCTL_VYRAIM_GET_DRIVER_VERSION;
  std::vector<uint8_t> withInput = Header(vyraimctl::kRequestMagic, IOCTL_VYRAIM_SET_DEBUG_FLAGS, 4, 0);
  withInput.push_back(1);
  const std::vector<BadClient> cases = {
      {"bad magic", Header(0x51525957, version, 0, 4), true},
      {"the answer's magic", Header(vyraimctl::kAnswerMagic, version, 0, 4), true},
      {"input over the limit", Header(vyraimctl::kRequestMagic, version, vyraimctl::kMaxInput + 1, 0), true},
      {"output over the limit", Header(vyraimctl::kRequestMagic, version, 0, vyraimctl::kMaxOutput + 1), true},
      {"header cut short", Cut(Header(vyraimctl::kRequestMagic, version, 0, 4), 9), false},
      {"input cut short", withInput, false},
      {"dies after half a header", Cut(Header(vyraimctl::kRequestMagic, version, 0, 4), 5), false, true},
      {"dies before reading a large answer", Header(vyraimctl::kRequestMagic, IOCTL_VYRAIM_GET_ADAPTER_TABLE, 0,
                                                    vyraimctl::kMaxOutput), false, true},
  };
  // A client connected throughout is served before and after each of them.
  vyraimctl::Client bystander;
  std::string error;
  ASSERT_TRUE(bystander.Connect(live_.Socket(), &error)) << error;
  for (const BadClient& bad : cases) {
    SCOPED_TRACE(bad.name);
    const int fd = Connect(live_.Socket());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, bad.bytes.data(), bad.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.bytes.size()));
    if (bad.dies) {
      close(fd);
    } else {
      // What was cut short stays so until the client is gone: the server
      // sees the end of the stream.
      if (!bad.refused) shutdown(fd, SHUT_WR);
      const std::string got = DrainToClose(fd);
      close(fd);
      if (bad.refused) {
        ASSERT_EQ(got.size(), sizeof(AnswerHeader));
        AnswerHeader answer;
        std::memcpy(&answer, got.data(), sizeof(answer));
        EXPECT_EQ(answer.magic, vyraimctl::kAnswerMagic);
        EXPECT_EQ(answer.status, vyraimctl::kStatusBadRequest);
        EXPECT_EQ(answer.outputLength, 0u);
      } else {
        EXPECT_EQ(got, "");
      }
    }
    vyraimctl::Answer answer;
    ASSERT_TRUE(bystander.Call(version, {}, VYRAIM_VERSION_LENGTH, &answer, &error)) << error;
    EXPECT_EQ(answer.status, 0u);
    ExpectVersion(live_.Socket());
  }
}

TEST_F(ControlSocketTest, ClientKilledMidRequestHarmsNobody) {
  // A process that sends part of a request and is killed there.
  const pid_t child = fork();
  if (child == 0) {
    const int fd = Connect(live_.Socket());
    const std::vector<uint8_t> head = Header(vyraimctl::kRequestMagic, IOCTL_VYRAIM_SET_DEBUG_FLAGS, 4, 0);
    if (fd < 0 || send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) _exit(1);
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  usleep(100'000);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  ExpectVersion(live_.Socket());
}

TEST_F(ControlSocketTest, TwentyClientsAtOnce) {
  constexpr int kClients = 20;
  constexpr int kRequests = 50;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; c++) {
    clients.emplace_back([&, c] {
      vyraimctl::Client client;
      std::string error;
      if (!client.Connect(live_.Socket(), &error)) {
        wrong++;
        return;
      }
      for (int i = 0; i < kRequests; i++) {
        vyraimctl::Answer answer;
        const bool flags = (i + c) % 2 == 0;
        const bool ok = flags ? client.Call(IOCTL_VYRAIM_SET_DEBUG_FLAGS, {3, 0, 0, 0}, 0, &answer, &error)
                              : client.Call(IOCTL_VYRAIM_GET_DRIVER_VERSION, {}, VYRAIM_VERSION_LENGTH, &answer, &error);
        if (!ok || answer.status != 0 || answer.output.size() != (flags ? 0u : size_t{VYRAIM_VERSION_LENGTH})) {
          wrong++;
        } else {
          answered++;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(answered, kClients * kRequests);
}

// In a child: becomes the account nobody (65534), keeping CAP_DAC_OVERRIDE
// when Override, connects and asks for the version. Exit 0 when the socket
// refused the connection, 10 when the device refused the request as a
// plain user's, anything else when something else happened.
[[noreturn]] void AskAsNobody(const std::string& socket, bool keepOverride) {
  if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setresgid(65534, 65534, 65534) != 0 || setgroups(0, nullptr) != 0 ||
      setresuid(65534, 65534, 65534) != 0) {
    _exit(2);
  }
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (keepOverride) data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
  if (syscall(SYS_capset, &header, data) != 0) _exit(3);
  const int fd = Connect(socket);
  if (fd < 0) _exit(errno == EACCES ? 0 : 4);
  const std::vector<uint8_t> request = Header(vyraimctl::kRequestMagic, IOCTL_VYRAIM_GET_DRIVER_VERSION, 0, 4);
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) _exit(5);
  AnswerHeader answer = {};
  if (recv(fd, &answer, sizeof(answer), MSG_WAITALL) != static_cast<ssize_t>(sizeof(answer))) _exit(6);
  if (answer.magic != vyraimctl::kAnswerMagic) _exit(7);
  if (answer.status == kStatusAccessDenied && answer.outputLength == 0) _exit(10);
  _exit(8);
}

int ExitOf(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ControlSocketTest, PlainUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another account";
  // The socket's mode keeps a plain account out; one that gets past it
  // still meets the device's refusal.
  pid_t child = fork();
  if (child == 0) AskAsNobody(live_.Socket(), false);
  EXPECT_EQ(ExitOf(child), 0) << "a plain account connected to the 0600 socket";
  child = fork();
  if (child == 0) AskAsNobody(live_.Socket(), true);
  EXPECT_EQ(ExitOf(child), 10) << "the device did not refuse the plain account";
  // Root is served all along.
  ExpectVersion(live_.Socket());
}

}  // namespace
}  // namespace live_test
