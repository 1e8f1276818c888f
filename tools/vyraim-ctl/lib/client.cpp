#include "vyraim/ctl_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vyraimctl {
namespace {

// What a failed read or write says: a timeout is told apart from a bridge
// that went away.
std::string Broken() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return "the bridge did not answer in time";
  return "the bridge closed the connection";
}

bool WriteAll(int fd, const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t length) {
  auto* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    const ssize_t n = recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = 0;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string SocketPath(const std::string& runDirectory) {
  std::string path = runDirectory;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(kSocketName);
  return path;
}

Client::~Client() { Close(); }

Client::Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Client::SetTimeout(int milliseconds) {
  timeoutMs_ = milliseconds < 0 ? 0 : milliseconds;
  if (fd_ >= 0) {
    std::string ignored;
    ApplyTimeout(&ignored);
  }
}

bool Client::ApplyTimeout(std::string* error) {
  timeval tv = {};
  tv.tv_sec = timeoutMs_ / 1000;
  tv.tv_usec = (timeoutMs_ % 1000) * 1000;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    *error = std::string("setsockopt: ").append(std::strerror(errno));
    return false;
  }
  return true;
}

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Client::Connect(const std::string& path, std::string* error) {
  Close();
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    *error = std::string("socket path too long: ").append(path);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ").append(std::strerror(errno));
    return false;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    *error = std::string("cannot reach ").append(path).append(": ").append(std::strerror(errno));
    close(fd);
    return false;
  }
  fd_ = fd;
  if (!ApplyTimeout(error)) {
    Close();
    return false;
  }
  return true;
}

bool Client::Call(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputLength, Answer* answer,
                  std::string* error) {
  if (fd_ < 0) {
    *error = "not connected";
    return false;
  }
  if (input.size() > kMaxInput || outputLength > kMaxOutput) {
    *error = "request too large";
    return false;
  }
  const RequestHeader header = {kRequestMagic, code, static_cast<uint32_t>(input.size()), outputLength};
  if (!WriteAll(fd_, &header, sizeof(header)) || (!input.empty() && !WriteAll(fd_, input.data(), input.size()))) {
    *error = Broken();
    Close();
    return false;
  }
  AnswerHeader reply = {};
  if (!ReadAll(fd_, &reply, sizeof(reply))) {
    *error = Broken();
    Close();
    return false;
  }
  if (reply.magic != kAnswerMagic || reply.outputLength > outputLength) {
    *error = "malformed answer from the bridge";
    Close();
    return false;
  }
  answer->status = reply.status;
  answer->information = reply.information;
  answer->output.assign(reply.outputLength, 0);
  if (reply.outputLength > 0 && !ReadAll(fd_, answer->output.data(), reply.outputLength)) {
    *error = Broken();
    Close();
    return false;
  }
  return true;
}

}  // namespace vyraimctl
