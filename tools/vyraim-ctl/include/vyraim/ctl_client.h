// The client of the bridge's control socket, shared by vyraim-ctl, the
// reference agent and the tests: one connection, requests answered in turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vyraim/ctl_protocol.h"

namespace vyraimctl {

struct Answer {
  uint32_t status = 0;
  uint64_t information = 0;
  std::vector<uint8_t> output;
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;

  // Connects to the socket at Path (a run directory's control.sock); false
  // with *Error said when it cannot.
  bool Connect(const std::string& path, std::string* error);
  bool Connected() const { return fd_ >= 0; }
  void Close();

  // The longest wait for each read or write of a request's bytes, so that a
  // bridge that stops answering is an error rather than a hang; 0 waits
  // for ever (the default). Applies from the next Connect on as well.
  void SetTimeout(int milliseconds);

  // Sends one request and waits for its answer; false with *Error said
  // when the socket fails or times out, or the answer is malformed or
  // carries more output than was offered (the connection is then closed).
  // A request the device fails is still true: see status.
  bool Call(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength, Answer* answer,
            std::string* error);

 private:
  bool ApplyTimeout(std::string* error);

  int fd_ = -1;
  int timeoutMs_ = 0;
};

// The socket path of a run directory.
std::string SocketPath(const std::string& runDirectory);

}  // namespace vyraimctl
