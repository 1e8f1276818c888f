// The agent itself: one thread, one epoll loop over its sockets, the
// heartbeat timer and the stop signals.
#pragma once

#include <string>

#include "options.h"

namespace vyagent {

// Runs until SIGTERM or SIGINT; the process's exit code (0 after a clean
// stop, 1 when the agent could not start).
int RunAgent(const Options& options);

}  // namespace vyagent
