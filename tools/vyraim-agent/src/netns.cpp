#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "options.h"

namespace vyagent {

NetnsSockets::~NetnsSockets() {
  if (nsFd_ >= 0) close(nsFd_);
}

bool NetnsSockets::Open(const std::string& name, std::string* error) {
  if (!PlainNetnsName(name)) {
    *error = "not a plain namespace name";
    return false;
  }
  const std::string path = std::string("/run/netns/").append(name);
  nsFd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd_ < 0) {
    *error = std::string("cannot open ").append(path).append(": ").append(std::strerror(errno));
    return false;
  }
  // Try it once now, so that a file that is no namespace fails at start.
  const int probe = Socket(AF_INET, SOCK_DGRAM, 0);
  if (probe < 0) {
    *error = std::string("cannot make a socket in ").append(path).append(": ").append(std::strerror(errno));
    return false;
  }
  close(probe);
  return true;
}

int NetnsSockets::Socket(int domain, int type, int protocol) const {
  // A short-lived thread enters the namespace and ends there; the caller's
  // thread stays where it is, whatever happens.
  int fd = -1;
  int error = 0;
  std::thread maker([&] {
    if (setns(nsFd_, CLONE_NEWNET) != 0) {
      error = errno;
      return;
    }
    fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) error = errno;
  });
  maker.join();
  errno = error;
  return fd;
}

}  // namespace vyagent
