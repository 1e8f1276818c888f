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

  // Sends one request and waits for its answer; false with *Error said
  // when the socket fails or the answer is malformed (the connection is
  // then closed). A request the device fails is still true: see status.
  bool Call(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength, Answer* answer,
            std::string* error);

 private:
  int fd_ = -1;
};

// The socket path of a run directory.
std::string SocketPath(const std::string& runDirectory);

}  // namespace vyraimctl
