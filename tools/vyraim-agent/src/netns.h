// Sockets made in another network namespace: the agent's tunnel. A socket
// belongs for its whole life to the namespace it was created in, so only
// the creation needs to happen there; the agent's own thread never leaves
// its namespace.
#pragma once

#include <string>

namespace vyagent {

class NetnsSockets {
 public:
  NetnsSockets() = default;
  ~NetnsSockets();
  NetnsSockets(const NetnsSockets&) = delete;
  NetnsSockets& operator=(const NetnsSockets&) = delete;

  // Opens /run/netns/NAME; NAME must be a plain name (PlainNetnsName).
  bool Open(const std::string& name, std::string* error);

  // socket(2) inside the namespace: the descriptor, or -1 with errno set.
  int Socket(int domain, int type, int protocol) const;

 private:
  int nsFd_ = -1;
};

}  // namespace vyagent
