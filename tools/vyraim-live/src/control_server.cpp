#include "control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control_session.h"
#include "kernel/control.h"

namespace live {
namespace {

// More connections than this are closed at once: each costs a thread.
constexpr size_t kMaxConnections = 128;

std::string Errno(const char* what) { return std::string(what).append(": ").append(std::strerror(errno)); }

// Waits until Fd is ready for Events or Stop is readable; false on stop.
bool WaitFor(int fd, short events, int stop) {
  pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Reads exactly Length bytes; false at the end of the stream, on an error
// or on stop.
bool ReadAll(int fd, void* data, size_t length, int stop) {
  auto* p = static_cast<uint8_t*>(data);
  while (length > 0) {
    if (!WaitFor(fd, POLLIN, stop)) return false;
    const ssize_t n = recv(fd, p, length, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t length, int stop) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (!WaitFor(fd, POLLOUT, stop)) return false;
    const ssize_t n = send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Root is an administrator; every other account is a plain user, as the
// device's access check knows them. A peer we cannot name is a plain user.
km::Caller CallerOf(int fd) {
  ucred credentials = {};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return km::Caller::User;
  return credentials.uid == 0 ? km::Caller::Administrator : km::Caller::User;
}

}  // namespace

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& path, std::string* error) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    *error = std::string("socket path too long: ").append(path);
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // A socket left by a bridge that died is replaced; one that answers is
  // another bridge's.
  struct stat existing = {};
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool alive = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (probe >= 0) close(probe);
    if (alive) {
      *error = "another bridge serves " + path;
      return false;
    }
    unlink(path.c_str());
  }

  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) {
    *error = Errno("socket");
    return false;
  }
  // Made 0600 from the start, so that nobody else can connect in between.
  const mode_t mask = umask(0177);
  const int bound = bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  umask(mask);
  if (bound != 0) {
    *error = Errno(("bind " + path).c_str());
    close(listen_);
    listen_ = -1;
    return false;
  }
  path_ = path;
  if ((geteuid() == 0 && chown(path.c_str(), 0, 0) != 0) || chmod(path.c_str(), 0600) != 0) {
    *error = Errno(("chown/chmod " + path).c_str());
    Stop();
    return false;
  }
  if (listen(listen_, 64) != 0) {
    *error = Errno("listen");
    Stop();
    return false;
  }
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    *error = Errno("eventfd");
    Stop();
    return false;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ControlServer::Stop() {
  if (stop_ >= 0) {
    const uint64_t one = 1;
    if (write(stop_, &one, sizeof(one)) != sizeof(one)) std::perror("vyraim-live: eventfd");
  }
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
  if (listen_ >= 0) close(listen_);
  listen_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
  if (stop_ >= 0) close(stop_);
  stop_ = -1;
}

void ControlServer::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done) {
        ended.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : ended) {
    connection->thread.join();
    close(connection->fd);
  }
}

void ControlServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
    const int n = poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) {
      std::perror("vyraim-live: poll");
      return;
    }
    if (fds[1].revents != 0) return;
    Reap(false);
    if (n <= 0 || fds[0].revents == 0) continue;
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the peer went before we took it, or no descriptors left: try again
    std::lock_guard lock(mutex_);
    if (connections_.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    connections_.push_back(std::move(connection));
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void ControlServer::Serve(Connection* connection) {
  const int fd = connection->fd;
  ServeRequests(
      CallerOf(fd), [&](void* data, size_t length) { return ReadAll(fd, data, length, stop_); },
      [&](const void* data, size_t length) { return WriteAll(fd, data, length, stop_); });
  shutdown(fd, SHUT_RDWR);
  connection->done = true;
}

}  // namespace live
