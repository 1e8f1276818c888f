// A stand-in for the bridge's control socket: it reads requests as the
// protocol frames them and answers each with what the test's handler says,
// so the client and the commands can be tried against answers the device
// would give, and against a bridge that hangs up or goes silent.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyraim/ctl_protocol.h"
#include "vyraim/ctl_requests.h"

namespace ctl_test {

using vyraimctl::Bytes;

struct Request {
  uint32_t code = 0;
  Bytes input;
  uint32_t outputLength = 0;
};

struct Reply {
  uint32_t status = 0;
  uint64_t information = 0;
  Bytes output;           // cut to the output length offered, as the bridge does
  bool hangUp = false;    // close the connection instead of answering
  bool silent = false;    // never answer
  bool uncut = false;     // send all of Output, whatever was offered
};

class FakeBridge {
 public:
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeBridge(Handler handler) : handler_(std::move(handler)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vyraim-ctl-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string path = SocketPath();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(listen_, 8) != 0) {
      throw std::runtime_error("bind");
    }
    if (pipe(stop_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeBridge() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = write(stop_[1], &byte, 1);
    thread_.join();
    close(listen_);
    close(stop_[0]);
    close(stop_[1]);
    std::filesystem::remove_all(dir_);
  }

  std::string Dir() const { return dir_.string(); }
  std::string SocketPath() const { return (dir_ / vyraimctl::kSocketName).string(); }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits for Fd or for the stop; false on the stop.
  bool Wait(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }
  bool Read(int fd, void* data, size_t length) {
    auto* p = static_cast<uint8_t*>(data);
    while (length > 0) {
      if (!Wait(fd)) return false;
      const ssize_t n = recv(fd, p, length, 0);
      if (n <= 0) return false;
      p += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  void Serve() {
    while (Wait(listen_)) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ServeConnection(fd);
      close(fd);
    }
  }
  void ServeConnection(int fd) {
    for (;;) {
      vyraimctl::RequestHeader header = {};
      if (!Read(fd, &header, sizeof(header))) return;
      if (header.magic != vyraimctl::kRequestMagic || header.inputLength > vyraimctl::kMaxInput) return;
      Request request;
      request.code = header.code;
      request.outputLength = header.outputLength;
      request.input.resize(header.inputLength);
      if (header.inputLength > 0 && !Read(fd, request.input.data(), header.inputLength)) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      Reply reply = handler_(request);
      if (reply.hangUp) return;
      if (reply.silent) {
        // Until the client gives up and closes, or the test ends.
        char byte;
        while (Wait(fd) && recv(fd, &byte, 1, 0) > 0) {
        }
        return;
      }
      if (!reply.uncut && reply.output.size() > request.outputLength) reply.output.resize(request.outputLength);
      const vyraimctl::AnswerHeader answer = {vyraimctl::kAnswerMagic, reply.status, reply.information,
                                              static_cast<uint32_t>(reply.output.size()), 0};
      Bytes bytes(sizeof(answer));
      std::memcpy(bytes.data(), &answer, sizeof(answer));
      bytes.insert(bytes.end(), reply.output.begin(), reply.output.end());
      if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return;
    }
  }

  Handler handler_;
  std::filesystem::path dir_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace ctl_test
